// The POSIX access list of a file as text, for tests that check who may open a store.
#pragma once

#include <string>

namespace z7::testing {

// "user::rw-,user:990:rw-,group::---,mask::rw-,other::---" (ids numeric), or "unreadable".
std::string AccessListText(const std::string& path);

}  // namespace z7::testing
