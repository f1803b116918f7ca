// Access for the sign-in component's account and the update diagnostic on Linux: a POSIX ACL
// entry user:velmz7iaaccount:rw- (mask recalculated), and the package manager's locks.
#include <acl/libacl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "lib/db/log.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/system_root.h"

namespace z7::db {
namespace {

// The account's uid from the system root's passwd file.
base::Result<uid_t> LookUpAccount(std::string_view account) {
  auto passwd_path = utils::RootPath("etc/passwd");
  if (!passwd_path) return base::Unexpected(passwd_path.error());
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(passwd_path->c_str(), "re"), &std::fclose);
  if (!file) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", *passwd_path)));
  while (const struct passwd* entry = ::fgetpwent(file.get())) {
    if (account == entry->pw_name) return entry->pw_uid;
  }
  return base::Unexpected(base::Error(fmt::format("account {} does not exist in {}", account, *passwd_path)));
}

base::Error AclError(std::string_view what, const std::string& path) {
  return base::Error::FromErrno(errno, fmt::format("{} of {}", what, path));
}

}  // namespace

base::Result<void> applyProxyPermissions(const std::string& path) {
  auto uid = LookUpAccount(kProxyAccount);
  if (!uid) return base::Unexpected(uid.error());
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return base::Unexpected(AclError("read the access list", path));
  std::unique_ptr<void, int (*)(void*)> owned(acl, &acl_free);
  acl_entry_t entry;
  acl_permset_t permissions;
  if (acl_create_entry(&acl, &entry) != 0 || acl_set_tag_type(entry, ACL_USER) != 0 ||
      acl_set_qualifier(entry, &*uid) != 0 || acl_get_permset(entry, &permissions) != 0 ||
      acl_clear_perms(permissions) != 0 || acl_add_perm(permissions, ACL_READ) != 0 ||
      acl_add_perm(permissions, ACL_WRITE) != 0 || acl_calc_mask(&acl) != 0) {
    owned.release();
    acl_free(acl);
    return base::Unexpected(AclError("build the access list", path));
  }
  owned.release();
  owned.reset(acl);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    return base::Unexpected(AclError(fmt::format("grant {} access", kProxyAccount), path));
  }
  return {};
}

base::Result<bool> checkSystemUpgrade() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  bool in_progress = false;
  for (const char* relative : {"var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"}) {
    auto path = utils::RootPath(relative);
    if (!path) return base::Unexpected(path.error());
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // no such package manager here
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const int result = ::fcntl(fd, F_GETLK, &probe);
    ::close(fd);
    if (result == 0 && probe.l_type != F_UNLCK) {
      Log().Info("{}: InProgress", *path);
      in_progress = true;
    }
  }
  return in_progress;
}

}  // namespace z7::db
