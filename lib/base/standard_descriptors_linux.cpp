#include "lib/base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace z7::base {

Result<void> HoldStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open takes the lowest free descriptor: this one, since those below it are open.
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held < 0) return Unexpected(Error::FromErrno(errno, "open /dev/null"));
    if (held != fd) {
      ::close(held);
      return Unexpected(Error(fmt::format("open /dev/null gave descriptor {}, not {}", held, fd)));
    }
  }
  return {};
}

}  // namespace z7::base
