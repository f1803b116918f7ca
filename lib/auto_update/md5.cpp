/*
 * Streams a regular file through OpenSSL's digest interface in pieces of up to 64 KiB, so memory
 * use does not grow with the package. A failed open, type check, digest setup or read ends with an
 * error naming the path, while local guards release the descriptor and the digest context.
 */
#include "lib/auto_update/md5.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "lib/base/encoding.h"

namespace z7::auto_update {

base::Result<std::string> getMd5(const std::string& path) {
  // Non-blocking, so that a pipe left in the folder cannot hold the caller up before the
  // type check below turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Checking the open descriptor, not the path, ties the result to the very file that is read
  // below.
  if (::fstat(fd, &info) != 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("stat {}", path)));
  if (!S_ISREG(info.st_mode)) return base::Unexpected(base::Error(fmt::format("{} is not a regular file", path)));

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return base::Unexpected(base::Error(fmt::format("md5 of {}: digest unavailable", path)));
  }
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("read {}", path)));
    // Zero means end of file; an empty file gets here at once and yields the MD5 of no bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
    return base::Unexpected(base::Error(fmt::format("md5 of {}: digest failed", path)));
  }
  // MD5 fills 16 bytes of the larger buffer, and length limits the output to their 32 digits.
  return base::HexEncode(std::span(digest.data(), length));
}

}  // namespace z7::auto_update
