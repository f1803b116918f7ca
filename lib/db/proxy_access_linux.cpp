// Access for the sign-in component's account and the update diagnostic on Linux: a POSIX ACL
// entry user:velmz7iaaccount:rw- (mask recalculated), and the package manager's locks.
#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "lib/identity/identity.h"
#include "lib/crypto/access_list.h"
#include "lib/db/log.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/system_root.h"

namespace z7::db {

base::Result<void> applyProxyPermissions(const utils::SystemRoot& root, const std::string& path) {
  const crypto::AccessEntry proxy{std::string(identity::kServiceAccount), /*read=*/true, /*write=*/true};
  return crypto::ApplyACL(root, path, /*replace=*/false, std::span(&proxy, 1));
}

base::Result<bool> checkSystemUpgrade(const utils::SystemRoot& root) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  bool in_progress = false;
  for (const char* relative : {"var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"}) {
    const std::string path = root.Path(relative);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // no such package manager here
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int result = ::fcntl(fd, F_GETLK, &probe);
    ::close(fd);
    if (result == 0 && probe.l_type != F_UNLCK) {
      Log().Info("{}: InProgress", path);
      in_progress = true;
    }
  }
  return in_progress;
}

}  // namespace z7::db
