// A temporary system root for one test: a fresh directory that VELMZ7IA_ROOT points at while
// the object lives, removed afterwards.
#pragma once

#include <string>
#include <string_view>

#include "test/support/root_folder.h"

namespace z7::testing {

class TempRoot : public RootFolder {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

// The passwd lines of root and of the account the agent shares its stores with, as a PC's
// etc/passwd holds them.
inline constexpr std::string_view kRootPasswdLine = "root:x:0:0:root:/root:/bin/bash\n";
inline constexpr std::string_view kServiceAccountPasswdLine =
    "velmz7iaaccount:x:990:990::/nonexistent:/usr/sbin/nologin\n";
inline const std::string kRootAndServiceAccountPasswd =
    std::string(kRootPasswdLine) + std::string(kServiceAccountPasswdLine);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace z7::testing
