// The two updaters of the agent: the configuration layout (target 6) and the verifier
// database layout (target 2).
#pragma once

#include "lib/updater/updater.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/data_folder.h"

namespace z7::updater {

class ConfigUpdater : public IUpdater {
 public:
  // The layout the agent's configuration is brought to.
  static constexpr int kLayoutVersion = 6;

  // The layout of `folder`; `settings` is the configuration the steps write to.
  ConfigUpdater(utils::ConfigManager& settings, const utils::DataFolder& folder)
      : settings_(settings), folder_(folder) {}

  std::string_view TypeName() const override { return "ConfigUpdater"; }
  base::Result<void> SetVersion(int version) override {
    return WriteVersionFile(folder_.Path("config_version"), version);
  }
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}; }
  // A missing version file fails the update.
  base::Result<int> getFromVersion() override { return ReadVersionFile(folder_.Path("config_version")); }
  int getToVersion() const override { return kLayoutVersion; }
  std::map<std::string, Step> Steps() override;

 private:
  utils::ConfigManager& settings_;
  const utils::DataFolder folder_;
};

class VerifierdbUpdater : public IUpdater {
 public:
  // The layout of the verifier store in `folder`.
  explicit VerifierdbUpdater(const utils::DataFolder& folder) : folder_(folder) {}

  std::string_view TypeName() const override { return "VerifierdbUpdater"; }
  base::Result<void> SetVersion(int version) override {
    return WriteVersionFile(folder_.Path("verifierdb_version"), version);
  }
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}}; }
  // A missing version file counts as the target version.
  base::Result<int> getFromVersion() override;
  int getToVersion() const override { return 2; }
  std::map<std::string, Step> Steps() override;

 private:
  const utils::DataFolder folder_;
};

}  // namespace z7::updater
