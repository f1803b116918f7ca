// fscrypt's per-file flag, read with FS_IOC_GETFLAGS; fscrypt has no per-user certificates.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "lib/crypto/accounts.h"
#include "lib/crypto/file_encryption.h"
#include "lib/crypto/file_encryption_steps.h"

namespace z7::crypto {

int EncryptionKeyMissingCode() { return ENOKEY; }

base::Result<std::string> CurrentAccountName(const utils::SystemRoot& root) {
  return LookupAccountName(root, ::geteuid());
}

const base::Error& ErrNoFileEncryptionUsers() {
  static const base::Error error = base::Error::FromErrno(
      EOPNOTSUPP, "file-encryption users: Linux file encryption (fscrypt) keys a folder, not a list of users");
  return error;
}

base::Result<bool> IsEncrypted(const std::string& path) {
  // Reading the flags needs no write access. O_NONBLOCK keeps the open from waiting for a writer
  // when the path is a FIFO, and O_NOCTTY keeps a terminal from becoming the process's controlling
  // one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  int flags = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  // Saved before close(), which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (result != 0) {
    if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL) return false;  // no attributes on this file system
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("read attributes of {}", path)));
  }
  // The word holds other attributes too, so it is masked: an immutable but unencrypted file gives
  // a non-zero word and still false.
  return (flags & FS_ENCRYPT_FL) != 0;
}

base::Result<void> addEncryptCertToPath(const std::string&, const EncryptionCertificate&) {
  // EOPNOTSUPP is formatted as its number, 95, while the wrapped error keeps the failure matchable
  // with Is().
  return base::Unexpected(base::Errorf("add cert failed({}, {})", EOPNOTSUPP, ErrNoFileEncryptionUsers()));
}

base::Result<std::vector<std::string>> EnumCertInfo(const std::string& path) {
  return base::Unexpected(base::Errorf("query the users of '{}' ({})", path, ErrNoFileEncryptionUsers()));
}

}  // namespace z7::crypto
