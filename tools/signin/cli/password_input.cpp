// The password read from a descriptor, as every platform reads it.
#include <errno.h>

#include "lib/base/fd_io.h"
#include "tools/signin/cli/password_input.h"

namespace z7::signin::cli {

base::Result<Secret> ReadLine(int fd, std::string_view source) {
  Secret secret;
  std::string& line = secret.buffer();
  line.reserve(kMaxPasswordSize + 1);
  char c = 0;
  while (true) {
    // One byte at a time, so that nothing past the line feed is taken from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Unexpected(base::Error::FromErrno(errno, fmt::format("read password from {}", source)));
    }
    if (n == 0 || c == '\n') break;
    // Tested before the append: 65,535 bytes fit and one more is an error, so the line never
    // outgrows its reserved buffer. A CR before the line feed counts too.
    if (line.size() == kMaxPasswordSize) {
      return base::Unexpected(base::Errorf("password from {} longer than {} bytes", source, kMaxPasswordSize));
    }
    line.push_back(c);
  }
  c = 0;
  // Just one CR goes; an empty line yields an empty Secret, not an error.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return secret;
}

base::Result<Secret> ReadPasswordFromStdin() { return ReadLine(STDIN_FILENO, "standard input"); }

}  // namespace z7::signin::cli
