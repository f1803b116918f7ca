#include "lib/crypto/accounts.h"

#include <pwd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>

#include "lib/utils/system_root.h"

namespace z7::crypto {
namespace {

// The first entry of the root's passwd file that `match` accepts, handed to `found`.
base::Result<bool> FindAccount(const utils::SystemRoot& root, const std::function<bool(const passwd&)>& match,
                               const std::function<void(const passwd&)>& found, std::string* passwd_path) {
  const std::string path = root.Path("etc/passwd");
  *passwd_path = path;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  while (const passwd* entry = ::fgetpwent(file.get())) {
    if (match(*entry)) {
      found(*entry);
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<uid_t> LookupAccountUid(const utils::SystemRoot& root, std::string_view account) {
  uid_t uid = 0;
  std::string passwd_path;
  auto found = FindAccount(
      root, [&](const passwd& p) { return account == p.pw_name; }, [&](const passwd& p) { uid = p.pw_uid; },
      &passwd_path);
  if (!found) return base::Unexpected(found.error());
  if (!*found)
    return base::Unexpected(base::Error(fmt::format("account {} does not exist in {}", account, passwd_path)));
  return uid;
}

base::Result<std::string> LookupAccountName(const utils::SystemRoot& root, uid_t uid) {
  std::string name;
  std::string passwd_path;
  auto found = FindAccount(
      root, [&](const passwd& p) { return p.pw_uid == uid; }, [&](const passwd& p) { name = p.pw_name; }, &passwd_path);
  if (!found) return base::Unexpected(found.error());
  if (!*found) return base::Unexpected(base::Error(fmt::format("no account has uid {} in {}", uid, passwd_path)));
  return name;
}

}  // namespace z7::crypto
