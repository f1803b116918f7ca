// fscrypt's per-file flag, read with FS_IOC_GETFLAGS.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/crypto/file_encryption.h"

namespace z7::crypto {

base::Result<bool> IsEncrypted(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  int flags = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  const int err = errno;
  ::close(fd);
  if (result != 0) {
    if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL) return false;  // no attributes on this file system
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("read attributes of {}", path)));
  }
  return (flags & FS_ENCRYPT_FL) != 0;
}

}  // namespace z7::crypto
