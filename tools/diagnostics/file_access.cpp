/*
 * Turns a file's POSIX access list into the grants that reach beyond its owner. OpenTo walks the
 * list twice, first to find the mask and then to judge the entries against it. RightsOf works out
 * what an entry really allows, while Qualified names a user or group and hands back its number for
 * the check against the trusted users. If the list or an entry's tag cannot be read, the caller
 * gets an error instead of grants.
 */
#include "tools/diagnostics/file_access.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace z7::tools {
namespace {

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};

// What the entry allows, with the mask applied to every entry that it bounds.
Grant RightsOf(acl_entry_t entry, acl_permset_t mask, bool masked, std::string who) {
  acl_permset_t permissions = nullptr;
  acl_get_permset(entry, &permissions);
  // A masked right needs both bits: user 1001 with read and write under a mask of read alone gets
  // read only. If the list has no mask, the entry's own bits stand.
  auto has = [&](acl_perm_t perm) {
    return permissions != nullptr && acl_get_perm(permissions, perm) == 1 &&
           (!masked || mask == nullptr || acl_get_perm(mask, perm) == 1);
  };
  return {std::move(who), has(ACL_READ), has(ACL_WRITE)};
}

template <typename Id>
std::string Qualified(acl_entry_t entry, std::string_view kind, Id* id_out) {
  std::unique_ptr<void, AclFree> qualifier(acl_get_qualifier(entry));
  if (!qualifier) return std::string(kind);
  *id_out = *static_cast<Id*>(qualifier.get());
  return fmt::format("{} {}", kind, *id_out);
}

}  // namespace

base::Result<std::vector<Grant>> OpenTo(const std::string& path, const std::vector<uid_t>& trusted, bool secret) {
  std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree> acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("read the access list of {}", path)));

  acl_permset_t mask = nullptr;
  acl_entry_t entry;
  // The mask may stand behind the entries it limits, so it has to be known before any of them is
  // judged. It points into acl, which must outlive both loops.
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK) acl_get_permset(entry, &mask);
  }

  std::vector<Grant> open;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) {
      return base::Unexpected(base::Error::FromErrno(errno, fmt::format("read the access list of {}", path)));
    }
    Grant grant;
    switch (tag) {
      case ACL_USER: {
        uid_t uid = 0;
        grant = RightsOf(entry, mask, true, Qualified(entry, "user", &uid));
        // This continue acts on the loop, not the switch, so a trusted user never reaches the push
        // below.
        if (std::find(trusted.begin(), trusted.end(), uid) != trusted.end()) continue;
        break;
      }
      case ACL_GROUP_OBJ:
        grant = RightsOf(entry, mask, true, "owning group");
        break;
      case ACL_GROUP: {
        gid_t gid = 0;
        grant = RightsOf(entry, mask, true, Qualified(entry, "group", &gid));
        break;
      }
      case ACL_OTHER:
        grant = RightsOf(entry, mask, false, "other");
        break;
      default:
        continue;  // the owner's entry, and the mask itself
    }
    if (grant.write || (secret && grant.read)) open.push_back(std::move(grant));
  }
  return open;
}

}  // namespace z7::tools
