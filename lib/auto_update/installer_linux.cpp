// dpkg in a transient systemd unit, or detached in a session of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/ranges.h>
#include <string_view>

#include "lib/auto_update/installer.h"
#include "lib/base/child_process.h"
#include "lib/base/fd_io.h"
#include "lib/utils/system_root.h"

namespace z7::auto_update {
namespace {

constexpr std::array<std::string_view, 6> kProgramFolders = {"usr/local/sbin", "usr/local/bin", "usr/sbin",
                                                             "usr/bin",        "sbin",          "bin"};
constexpr std::string_view kNoUserInterface = "DEBIAN_FRONTEND=noninteractive";

// The program's path in the first of the root's program folders that holds it executable.
base::Result<std::string> FindProgram(const std::string& root, std::string_view name) {
  const std::string prefix = root == "/" ? "" : root;
  for (std::string_view folder : kProgramFolders) {
    const std::string path = fmt::format("{}/{}/{}", prefix, folder, name);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return base::Unexpected(base::Error(
      fmt::format("installer program {} not found in {}/{{{}}}", name, prefix, fmt::join(kProgramFolders, ","))));
}

// The Package field of the control file that `dpkg-deb --control` extracted into `folder`.
base::Result<std::string> PackageField(const std::string& folder) {
  auto control = base::ReadWholeFile(folder + "/control");
  if (!control) return base::Unexpected(control.error());
  constexpr std::string_view kField = "Package:";
  std::string_view rest = *control;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
  }
  return base::Unexpected(base::Error(fmt::format("{}/control has no Package field", folder)));
}

// The package's own name, from its control file extracted beside it (and removed again).
base::Result<std::string> PackageName(const std::string& root, const std::string& package) {
  auto dpkg_deb = FindProgram(root, "dpkg-deb");
  if (!dpkg_deb) return base::Unexpected(dpkg_deb.error());
  const std::string folder = package + ".control";
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  auto extracted = base::RunChild({*dpkg_deb, {"dpkg-deb", "--control", package, folder}});
  auto name = extracted ? PackageField(folder) : base::Result<std::string>(base::Unexpected(extracted.error()));
  std::filesystem::remove_all(folder, ignored);
  return name;
}

// sd_booted's test, against the system root.
bool SystemdRuns(const std::string& root) {
  struct stat info {};
  const std::string path = (root == "/" ? "" : root) + "/run/systemd/system";
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const base::Error& ErrForeignPackage() {
  static const base::Error error("not the agent's own package");
  return error;
}

base::Result<void> RunInstaller(const utils::SystemRoot& root, const std::string& package) {
  auto name = PackageName(root.dir(), package);
  if (!name)
    return base::Unexpected(base::Errorf("cannot read the name of the package {} ({})", package, name.error()));
  if (*name != kOwnPackageName) {
    return base::Unexpected(
        base::Error::Wrap(fmt::format("the package {} is {}, not {}: not installed", package, *name, kOwnPackageName),
                          ErrForeignPackage()));
  }
  auto dpkg = FindProgram(root.dir(), "dpkg");
  if (!dpkg) return base::Unexpected(dpkg.error());
  const std::vector<std::string> install = {*dpkg, "--force-confdef", "--force-confold", "-i", package};

  if (!SystemdRuns(root.dir())) {
    return base::StartDetached({*dpkg, install}, {std::string(kNoUserInterface)});
  }
  auto systemd_run = FindProgram(root.dir(), "systemd-run");
  if (!systemd_run) return base::Unexpected(systemd_run.error());
  std::vector<std::string> argv = {
      "systemd-run",
      fmt::format("--unit={}", kInstallerUnit),
      "--description=Velmoran Z7 Identity Agent upgrade",
      "--service-type=exec",  // the start fails when dpkg cannot be executed
      "--collect",            // unloaded when done, even after a failure, so the next upgrade can start
      "--quiet",
      fmt::format("--setenv={}", kNoUserInterface),
      "--",
  };
  argv.insert(argv.end(), install.begin(), install.end());
  // systemd-run returns once systemd has started the unit; the installer is not waited for.
  return base::RunChild({*systemd_run, std::move(argv)});
}

}  // namespace z7::auto_update
