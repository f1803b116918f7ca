// The two updaters of the agent: the configuration layout (target 6) and the verifier
// database layout (target 2).
#pragma once

#include "lib/updater/updater.h"
#include "lib/utils/config_manager.h"

namespace z7::updater {

class ConfigUpdater : public IUpdater {
 public:
  // The layout the agent's configuration is brought to.
  static constexpr int kLayoutVersion = 6;

  // `settings` is the configuration the steps write to.
  explicit ConfigUpdater(utils::ConfigManager& settings) : settings_(settings) {}

  std::string_view TypeName() const override { return "ConfigUpdater"; }
  base::Result<void> SetVersion(int version) override { return WriteVersionFile("config_version", version); }
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}; }
  // A missing version file fails the update.
  base::Result<int> getFromVersion() override { return ReadVersionFile("config_version"); }
  int getToVersion() const override { return kLayoutVersion; }
  std::map<std::string, Step> Steps() override;

 private:
  utils::ConfigManager& settings_;
};

class VerifierdbUpdater : public IUpdater {
 public:
  std::string_view TypeName() const override { return "VerifierdbUpdater"; }
  base::Result<void> SetVersion(int version) override { return WriteVersionFile("verifierdb_version", version); }
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}}; }
  // A missing version file counts as the target version.
  base::Result<int> getFromVersion() override;
  int getToVersion() const override { return 2; }
  std::map<std::string, Step> Steps() override;
};

}  // namespace z7::updater
