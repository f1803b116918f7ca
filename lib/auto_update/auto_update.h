// The self-updater: on a "deviceUpgrade" from the cloud, finds or downloads the announced
// installer package, checks its MD5 and starts the package installer on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/auto_update/download.h"
#include "lib/base/error.h"

namespace z7::auto_update {

// The folder of the data folder where packages are downloaded to and looked for.
inline constexpr std::string_view kInstallersFolder = "installers";

class SelfUpdater {
 public:
  // Starts the installer on a checked package and returns once it has started.
  using InstallerStart = std::function<base::Result<void>(const std::string& package)>;

  // Told when the installer refused the package as not the agent's own (ErrForeignPackage);
  // the agent records it as an error activity.
  using RefusalReport = std::function<void(const base::Error& refusal)>;

  // `own_version` is the running agent's version ("1.0.0-00343"); its part after "-" is the
  // build number compared with the requested one. Packages go to `installers_folder`, which is
  // made when missing.
  SelfUpdater(std::string own_version, std::string installers_folder, InstallerStart start_installer,
              DownloadOptions download = {}, RefusalReport report_refusal = {});

  // Acts when the requested build number differs from the own one (newer or older): gets a
  // package whose MD5 is `checksum` (one already in the installers folder, or downloaded from
  // `url`) and starts the installer on it. Only the build number, url and checksum count;
  // a build number that is not a decimal number reads as 0. `cancel` (may be null) abandons a
  // download, beside the service's stop: the end of the session that announced it.
  base::Result<void> Update(std::string_view major, std::string_view minor, std::string_view hotfix,
                            std::string_view build_number, const std::string& url, const std::string& checksum,
                            const base::Signal* cancel = nullptr);

  // The path of a package in the installers folder whose MD5 is `checksum`: the first such
  // file in name order, or a fresh download. Before a download the folder keeps only the
  // package whose installer this updater started last; a download that fails or whose MD5
  // differs is removed and fails the call. So the folder holds at most two packages.
  base::Result<std::string> getFile(const std::string& url, const std::string& checksum,
                                    const base::Signal* cancel = nullptr);

 private:
  // Removes every package of the folder's `files` but the one whose installer was started last.
  void MakeRoomForADownload(const std::vector<std::string>& files);

  std::string own_version_;
  std::string installersFolder_;
  InstallerStart start_installer_;
  DownloadOptions download_;
  RefusalReport report_refusal_;
  // The package whose installer this updater started last; empty before.
  std::string started_;
};

// The build number of a version or a request: decimal digits with an optional sign, as the
// whole text ("00343" is 343); anything else, or a number out of range, is 0.
long long ParseBuildNumber(std::string_view text);

}  // namespace z7::auto_update
