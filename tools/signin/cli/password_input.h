// Reading a password for the command-line client: from the terminal without echo, or as
// one line of standard input for scripts. The password lands in a Secret that is wiped.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "tools/signin/client/secret.h"

namespace z7::signin::cli {

// Longest password read, in bytes.
inline constexpr size_t kMaxPasswordSize = 65535;

// Shows the prompt on the controlling terminal and reads one line with echo off.
base::Result<Secret> ReadPasswordFromTerminal(std::string_view prompt);

// Reads the descriptor up to the first line feed or the end (a trailing CR LF or LF is not
// part of the password) into a buffer reserved up front, so that the password is never copied
// into memory that is freed unwiped. `source` names it in errors.
base::Result<Secret> ReadLine(int fd, std::string_view source);

// Reads standard input up to the first line feed or the end (a trailing CR LF or LF is not
// part of the password).
base::Result<Secret> ReadPasswordFromStdin();

}  // namespace z7::signin::cli
