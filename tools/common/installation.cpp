/*
 * Works out where the systemd unit and its enabling link belong under a given system root, and
 * reads what is already there. The path functions share one unit name and two folder constants, so
 * file, link and link target stay in step. Nothing here writes or keeps state.
 */
#include "tools/common/installation.h"

#include <systemd/sd-daemon.h>

#include <filesystem>
#include <system_error>

#include "lib/base/strings.h"
#include "lib/db/verifier_db.h"
#include "lib/identity/identity.h"
#include "lib/user/platform/account_files_linux.h"
#include "lib/utils/system_root.h"

namespace z7::tools {
namespace {

// No leading slash: UnitLinkTarget puts its own in front.
constexpr std::string_view kUnitFolder = "etc/systemd/system";
constexpr std::string_view kPackagedUnitFolder = "lib/systemd/system";

}  // namespace

std::string UnitName() { return std::string(identity::kServiceName) + ".service"; }

std::string UnitFilePath(const utils::SystemRoot& root) {
  return root.Path(fmt::format("{}/{}", kUnitFolder, UnitName()));
}

std::string UnitEnableLinkPath(const utils::SystemRoot& root, std::string_view target) {
  return root.Path(fmt::format("{}/{}.wants/{}", kUnitFolder, target, UnitName()));
}

std::string PackagedUnitPath(const utils::SystemRoot& root) {
  return root.Path(fmt::format("{}/{}", kPackagedUnitFolder, UnitName()));
}

std::string InstalledUnitPath(const utils::SystemRoot& root) {
  for (const std::string& path : {UnitFilePath(root), PackagedUnitPath(root)}) {
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return std::string();
}

// Leaves the root out, since the link is resolved on the system that later runs from it.
std::string UnitLinkTarget(bool packaged) {
  return fmt::format("/{}/{}", packaged ? kPackagedUnitFolder : kUnitFolder, UnitName());
}

std::string WantedByTarget(std::string_view unit_text) {
  constexpr std::string_view kKey = "WantedBy=";
  while (!unit_text.empty()) {
    const size_t end = unit_text.find('\n');
    const std::string_view line = base::TrimSpace(unit_text.substr(0, end));
    // Without the npos case, end + 1 would wrap to 0 and a last line without a newline would
    // repeat forever.
    unit_text = end == std::string_view::npos ? std::string_view() : unit_text.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    const std::string_view targets = base::TrimSpace(line.substr(kKey.size()));
    // "WantedBy=a.target b.target" yields "a.target".
    return std::string(targets.substr(0, targets.find_first_of(" \t")));
  }
  return {};
}

// sd_booted is negative on failure, which counts as not managed.
bool SystemdManagesRoot(const utils::SystemRoot& root) { return root.dir() == "/" && sd_booted() > 0; }

base::Result<bool> ServiceAccountExists(const utils::SystemRoot& root) {
  auto entry = user::platform::FindPasswd(root, identity::kServiceAccount);
  if (!entry) return base::Unexpected(entry.error());
  return entry->has_value();
}

}  // namespace z7::tools
