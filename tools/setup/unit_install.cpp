/*
 * Installs the agent's systemd unit and enables it at boot. InstallUnit renders the text, writes
 * it to /etc unless the package's own unit serves, and then enables it through systemctl or, where
 * systemd does not manage the root, by placing the link itself. StartEnrolledAgent is a separate
 * step that needs the unit installed first.
 */
#include "tools/setup/unit_install.h"

#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "lib/base/fd_io.h"
#include "lib/base/child_process.h"
#include "tools/common/installation.h"
#include "tools/common/install_files.h"
#include "tools/setup/unit_text.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystemctlDir = "/usr/bin";

// Points `link` at `target`, replacing whatever is there in one rename.
base::Result<void> PlaceLink(const std::string& link, const std::string& target) {
  std::error_code ec;
  // A link that already has the right target is left untouched, so a repeated run changes nothing.
  // A missing link fails the first test and is created below.
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target && !ec) return {};
  if (auto made = MakeFolders(fs::path(link).parent_path().string(), 0755); !made)
    return base::Unexpected(made.error());
  // symlink cannot replace an existing name, so the link is made under a staging name and then
  // moved over the old one.
  const std::string staged = StagingPath(link);
  ::unlink(staged.c_str());
  if (::symlink(target.c_str(), staged.c_str()) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("link {} to {}", staged, target)));
  }
  return CommitStaged(staged, link);
}

base::Result<void> Systemctl(const std::vector<std::string>& args) {
  // The second part starts the argument vector, whose first entry is the program's own name.
  base::Command command{std::string(kSystemctlDir) + "/systemctl", {"systemctl"}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return base::RunChild(command);
}

}  // namespace

std::string UnitText(std::string_view agent_path) {
  std::string text(kShippedUnitText);
  // The leading line break ties the match to the start of a line, so "#ExecStart=" is passed over.
  constexpr std::string_view kKey = "\nExecStart=";
  const size_t at = text.find(kKey);
  if (agent_path.empty() || at == std::string::npos) return text;
  const size_t value = at + kKey.size();
  // Replaces up to the end of the line. If no line break follows, npos less value is still longer
  // than the rest, and replace stops at the end of the text.
  text.replace(value, text.find('\n', value) - value, agent_path);
  return text;
}

base::Result<UnitInstallOutcome> InstallUnit(const utils::SystemRoot& root, std::string_view agent_path) {
  const std::string text = UnitText(agent_path);
  const std::string target = WantedByTarget(text);
  if (target.empty()) return base::Unexpected(base::Error("the shipped unit names no WantedBy= target"));
  std::error_code ec;
  // The package's unit serves the shipped agent; a copy in /etc would hide its later versions.
  const bool from_package = agent_path.empty() && fs::exists(PackagedUnitPath(root), ec);

  UnitInstallOutcome outcome;
  if (!from_package) {
    const std::string file = UnitFilePath(root);
    auto current = base::ReadWholeFile(file);
    // A file that is missing or cannot be read counts as different and is written.
    if (!current || *current != text) {
      if (auto made = MakeFolders(fs::path(file).parent_path().string(), 0755); !made)
        return base::Unexpected(made.error());
      if (auto written = ReplaceFile(file, text, 0644); !written) {
        return base::Unexpected(base::Errorf("cannot write the unit file ({})", written.error()));
      }
      outcome.file_written = true;
    }
  }

  if (SystemdManagesRoot(root)) {
    outcome.by_systemctl = true;
    // systemd has to read the unit file again before it can enable what was just written.
    if (auto reloaded = Systemctl({"daemon-reload"}); !reloaded) return base::Unexpected(reloaded.error());
    if (auto enabled = Systemctl({"enable", UnitName()}); !enabled) return base::Unexpected(enabled.error());
    return outcome;
  }
  if (auto placed = PlaceLink(UnitEnableLinkPath(root, target), UnitLinkTarget(from_package)); !placed) {
    return base::Unexpected(base::Errorf("cannot enable the unit ({})", placed.error()));
  }
  return outcome;
}

base::Result<bool> StartEnrolledAgent(const utils::SystemRoot& root) {
  if (!SystemdManagesRoot(root)) return false;
  if (auto started = Systemctl({"start", UnitName()}); !started) return base::Unexpected(started.error());
  return true;
}

}  // namespace z7::tools
