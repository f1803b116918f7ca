/*
 * Reads a file's access ACL through libacl and returns it as one comma-separated line, with
 * numeric ids instead of account names.
 */
#include "test/support/access_list_text.h"

#include <acl/libacl.h>
#include <sys/acl.h>

namespace z7::testing {

std::string AccessListText(const std::string& path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "unreadable";
  char* text = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
  std::string result = text != nullptr ? text : "";
  acl_free(text);
  acl_free(acl);
  return result;
}

}  // namespace z7::testing
