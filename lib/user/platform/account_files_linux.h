// Reads the account files under a system root (etc/passwd, etc/shadow, etc/group,
// etc/login.defs) with the C library's parsers. A line the parser rejects fails the read.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::user::platform {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
};

struct ShadowEntry {
  std::string name;
  std::string password;
  long expire = -1;  // the day (since 1970-01-01) the account expires; -1 for never
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;
};

// The range of normal accounts' ids; shadow-utils' defaults when login.defs does not say.
struct UidRange {
  uid_t min = 1000;
  uid_t max = 60000;
};

base::Result<std::vector<PasswdEntry>> ReadPasswd(const utils::SystemRoot& root);
base::Result<std::vector<ShadowEntry>> ReadShadow(const utils::SystemRoot& root);
base::Result<std::vector<GroupEntry>> ReadGroups(const utils::SystemRoot& root);
base::Result<UidRange> ReadUidRange(const utils::SystemRoot& root);

// The entry named exactly `name`; account names are case-sensitive on Linux.
base::Result<std::optional<PasswdEntry>> FindPasswd(const utils::SystemRoot& root, std::string_view name);
base::Result<std::optional<ShadowEntry>> FindShadow(const utils::SystemRoot& root, std::string_view name);
base::Result<std::optional<GroupEntry>> FindGroup(const utils::SystemRoot& root, std::string_view name);

}  // namespace z7::user::platform
