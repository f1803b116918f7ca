// ApplyACL on libacl.
#include <acl/libacl.h>
#include <sys/acl.h>

#include <cerrno>
#include <vector>

#include "lib/crypto/access_list.h"
#include "lib/crypto/accounts.h"

namespace z7::crypto {
namespace {

// Owns an acl_t; the pointer may move when entries are added, so it is handed out by address.
class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  acl_t get() const { return acl_; }
  acl_t* address() { return &acl_; }

 private:
  acl_t acl_;
};

base::Error AclError(std::string_view what, const std::string& path) {
  return base::Error::FromErrno(errno, fmt::format("{} of {}", what, path));
}

// The entry of the named user, or a new one for it.
bool UserEntry(Acl& acl, uid_t uid, acl_entry_t* entry) {
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(*entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(*entry));
    if (qualifier == nullptr) return false;
    const bool same = *qualifier == uid;
    acl_free(qualifier);
    if (same) return true;
  }
  return acl_create_entry(acl.address(), entry) == 0 && acl_set_tag_type(*entry, ACL_USER) == 0 &&
         acl_set_qualifier(*entry, &uid) == 0;
}

// Leaves the owner, owning group, mask and other entries. (The mode's group bits cannot
// stand in for the owning group's entry: with named entries present they show the mask.)
bool DropNamedEntries(Acl& acl) {
  std::vector<acl_entry_t> named;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag == ACL_USER || tag == ACL_GROUP) named.push_back(entry);
  }
  for (acl_entry_t e : named) {
    if (acl_delete_entry(acl.get(), e) != 0) return false;
  }
  return true;
}

bool Grant(acl_entry_t entry, const AccessEntry& rights) {
  acl_permset_t permissions;
  if (acl_get_permset(entry, &permissions) != 0) return false;
  return (!rights.read || acl_add_perm(permissions, ACL_READ) == 0) &&
         (!rights.write || acl_add_perm(permissions, ACL_WRITE) == 0) &&
         (!rights.execute || acl_add_perm(permissions, ACL_EXECUTE) == 0) && acl_set_permset(entry, permissions) == 0;
}

}  // namespace

base::Result<void> ApplyACL(const utils::SystemRoot& root, const std::string& path, bool replace,
                            std::span<const AccessEntry> entries) {
  std::vector<uid_t> uids;
  for (const AccessEntry& entry : entries) {
    auto uid = LookupAccountUid(root, entry.account);
    if (!uid) return base::Unexpected(uid.error());
    uids.push_back(*uid);
  }

  Acl acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (acl.get() == nullptr) return base::Unexpected(AclError("read the access list", path));
  if (replace && !DropNamedEntries(acl)) return base::Unexpected(AclError("clear the access list", path));

  for (size_t i = 0; i < entries.size(); ++i) {
    acl_entry_t entry;
    if (!UserEntry(acl, uids[i], &entry) || !Grant(entry, entries[i])) {
      return base::Unexpected(
          AclError(fmt::format("add an entry for {} to the access list", entries[i].account), path));
    }
  }
  if (acl_calc_mask(acl.address()) != 0) return base::Unexpected(AclError("compute the mask", path));
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) {
    return base::Unexpected(AclError("write the access list", path));
  }
  return {};
}

}  // namespace z7::crypto
