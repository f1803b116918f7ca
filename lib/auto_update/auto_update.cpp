#include "lib/auto_update/auto_update.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "lib/auto_update/installer.h"
#include "lib/auto_update/log.h"
#include "lib/auto_update/md5.h"
#include "lib/base/encoding.h"

namespace z7::auto_update {
namespace {

namespace fs = std::filesystem;

// The package format the platform's installer takes.
constexpr std::string_view kPackageExtension = "deb";

// "installer-" and the first 8 hexadecimal digits of a fresh version-4 UUID, which are
// 32 random bits; drawn here directly.
base::Result<std::string> NewPackageName() {
  std::array<std::uint8_t, 4> bits;
  if (RAND_bytes(bits.data(), bits.size()) != 1) {
    return base::Unexpected(base::Error("unable to draw a random package name"));
  }
  return fmt::format("installer-{}.{}", base::HexEncode(bits), kPackageExtension);
}

// The folder's entries in name order, folders left out.
base::Result<std::vector<std::string>> ListFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) files.push_back(it->path().string());
  }
  if (ec) return base::Unexpected(base::Error(fmt::format("list {}: {}", folder, ec.message())));
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

long long ParseBuildNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

SelfUpdater::SelfUpdater(std::string own_version, std::string installers_folder, InstallerStart start_installer,
                         DownloadOptions download, RefusalReport report_refusal)
    : own_version_(std::move(own_version)),
      installersFolder_(std::move(installers_folder)),
      start_installer_(std::move(start_installer)),
      download_(download),
      report_refusal_(std::move(report_refusal)) {}

base::Result<void> SelfUpdater::Update(std::string_view, std::string_view, std::string_view,
                                       std::string_view build_number, const std::string& url,
                                       const std::string& checksum, const base::Signal* cancel) {
  long long own = 0;
  if (const size_t dash = own_version_.find('-');
      dash != std::string::npos && own_version_.find('-', dash + 1) == std::string::npos) {
    own = ParseBuildNumber(std::string_view(own_version_).substr(dash + 1));
  }
  const long long requested = ParseBuildNumber(build_number);
  if (own == requested) {
    Log().Info("deviceUpgrade version is the same as current version {}", requested);
    return {};
  }
  Log().Info("deviceUpgrade from '{}' to '{}'", own, requested);

  auto package = getFile(url, checksum, cancel);
  if (!package) {
    Log().Error("getFile failed, {}", package.error());
    return base::Unexpected(package.error());
  }
  Log().Info("RunInstaller '{}'", *package);
  if (auto started = start_installer_(*package); !started) {
    Log().Error("RunInstaller failed for '{}'", *package);
    if (started.error().Is(ErrForeignPackage()) && report_refusal_) report_refusal_(started.error());
    return started;
  }
  started_ = *package;
  return {};
}

void SelfUpdater::MakeRoomForADownload(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (file == started_) continue;  // its installer may still be reading it
    std::error_code ec;
    if (fs::remove(file, ec); ec) Log().Warn("remove old package '{}': {}", file, ec.message());
  }
}

base::Result<std::string> SelfUpdater::getFile(const std::string& url, const std::string& checksum,
                                               const base::Signal* cancel) {
  std::error_code ignored;  // a folder that cannot be made fails the listing just below
  fs::create_directories(installersFolder_, ignored);

  auto files = ListFiles(installersFolder_);
  if (!files) return base::Unexpected(files.error());
  for (const std::string& file : *files) {
    if (auto md5 = getMd5(file); md5 && *md5 == checksum) {
      Log().Info("md5 of '{}' match, use it", file);
      return file;
    }
  }

  auto name = NewPackageName();
  if (!name) return base::Unexpected(name.error());
  const std::string path = installersFolder_ + "/" + *name;
  Log().Info("No md5-matched file exists, download from '{}' to '{}'", url, path);
  MakeRoomForADownload(*files);
  // A download that fails, is cut off or does not match is of no use to a later call: it goes
  // at once rather than at the next start, so that failed announcements cannot fill the disk.
  auto failed = [&path](base::Error err) -> base::Result<std::string> {
    std::error_code ignored;
    fs::remove(path, ignored);
    return base::Unexpected(std::move(err));
  };
  if (auto downloaded = downloadFile(path, url, download_, cancel); !downloaded) return failed(downloaded.error());
  auto md5 = getMd5(path);
  if (!md5) return failed(md5.error());
  if (*md5 != checksum) {
    return failed(base::Error(fmt::format("file checksum not match for '{}': '{}' != '{}'", path, *md5, checksum)));
  }
  return path;
}

}  // namespace z7::auto_update
