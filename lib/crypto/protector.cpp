#include "lib/crypto/protector.h"

#include <openssl/crypto.h>

#include <cstring>

#include "lib/base/encoding.h"
#include "lib/crypto/log.h"

namespace z7::crypto {

const base::Error& ErrCredentialEmpty() {
  static const base::Error error("credential is empty");
  return error;
}

void volatileData::Clear() {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of bytes that are not read
  // again. The capacity stays, so the form can be filled again later.
  if (length > 0) OPENSSL_cleanse(data, length);
  length = 0;
}

size_t Protector::MaxSecretSize() {
  // n (secret) + n (copy) + 2n (hex) + 4*ceil(n/3) (Base64) must fit one page.
  const size_t page = PageSize();
  // Searches downwards from the largest n whose first four shares fit. With a 4096-byte page it
  // starts at 1024, which needs 4096 + 1368, and stops at 768, where 3072 + 1024 fills the page
  // exactly.
  size_t n = page / 4;
  while (n > 0 && 4 * n + base::Base64Length(n) > page) --n;
  return n;
}

base::Result<void> Protector::Set(std::span<std::uint8_t> secret) {
  const size_t n = secret.size();
  if (n == 0) return base::Unexpected(base::Error("alloc without data"));
  if (n > MaxSecretSize()) {
    return base::Unexpected(base::Error(
        fmt::format("secret of {} bytes is longer than the {} bytes a protected page holds", n, MaxSecretSize())));
  }
  // The checks above come first so that a refused secret leaves the old one in place. From here on
  // the old secret is gone, and a later failure leaves the holder empty.
  DestroyProtector(*this);

  auto buffer = MemoryPool().Acquire();
  if (!buffer) return base::Unexpected(base::Errorf("getBuffer ({})", buffer.error()));
  if (auto writable = buffer->allowAccess(); !writable) {
    MemoryPool().Release(*buffer);
    return base::Unexpected(base::Errorf("allowAccess ({})", writable.error()));
  }
  std::memcpy(buffer->data(), secret.data(), n);
  base_ = {buffer->data(), n, n};
  // The caller's bytes are wiped only once the copy exists; an earlier return leaves them
  // untouched.
  OPENSSL_cleanse(secret.data(), n);
  if (auto resting = buffer->denyAccess(); !resting) {
    MemoryPool().Release(*buffer);
    base_ = {};
    return base::Unexpected(base::Errorf("denyAccess: ({})", resting.error()));
  }
  buf_ = *buffer;
  // For n = 2 the secret lies at 0, the copy at 2, the hexadecimal form at 4 and the Base64 form
  // at 8.
  copy_ = getEmptySlice(n, n);
  hexEncode_ = getEmptySlice(2 * n, base::HexLength(n));
  base64Encode_ = getEmptySlice(4 * n, base::Base64Length(n));
  return {};
}

volatileData Protector::getEmptySlice(size_t offset, size_t capacity) const {
  return {buf_->data() + offset, 0, capacity};
}

base::Result<std::string_view> Protector::encodeBase(volatileData& form, Encoding encoding) {
  std::lock_guard lock(mu_);
  if (!buf_) return base::Unexpected(ErrCredentialEmpty());
  if (!form.IsEmpty()) return form.String();
  if (auto writable = buf_->allowAccess(); !writable) {
    return base::Unexpected(base::Errorf("failed to new bytes when un-protecting memory ({})", writable.error()));
  }
  form.ExpandToCapacity();
  char* out = reinterpret_cast<char*>(form.data);
  switch (encoding) {
    case Encoding::kPlain:
      std::memcpy(out, base_.data, base_.length);
      break;
    case Encoding::kHex:
      base::HexEncodeTo(raw(), out);
      break;
    case Encoding::kBase64:
      base::Base64EncodeTo(raw(), out);
      break;
  }
  ++ref_;
  if (auto readable = buf_->allowReadAccess(); !readable) {
    Log().Error("failed to new bytes when un-protecting read-only memory ({})", readable.error());
    return base::Unexpected(readable.error());
  }
  return form.String();
}

base::Result<void> Protector::clearData(volatileData& form) {
  std::lock_guard lock(mu_);
  if (!buf_ || form.IsEmpty()) return {};
  if (auto writable = buf_->allowAccess(); !writable) {
    Log().Error("allowAccess: {}", writable.error());
    return {};
  }
  form.Clear();
  --ref_;
  if (ref_ == 0) {
    if (auto resting = ProtectPages(buf_->region(), PageAccess::kReadOnly); !resting) {
      Log().Error("failed to clear bytes when protecting memory ({})", resting.error());
    }
  } else if (auto readable = buf_->allowReadAccess(); !readable) {
    Log().Error("failed to clear bytes when protecting memory ({})", readable.error());
  }
  return {};
}

base::Result<std::string_view> Protector::NewString() { return encodeBase(copy_, Encoding::kPlain); }
base::Result<std::string_view> Protector::NewHexString() { return encodeBase(hexEncode_, Encoding::kHex); }
base::Result<std::string_view> Protector::NewBase64String() { return encodeBase(base64Encode_, Encoding::kBase64); }
base::Result<void> Protector::DestroyString() { return clearData(copy_); }
base::Result<void> Protector::DestroyHexString() { return clearData(hexEncode_); }
base::Result<void> Protector::DestroyBase64String() { return clearData(base64Encode_); }

base::Result<void> Protector::Destroy() {
  (void)clearData(copy_);
  (void)clearData(base64Encode_);
  (void)clearData(hexEncode_);
  return {};
}

base::Result<void> Protector::allowAccess() {
  if (!buf_) return base::Unexpected(ErrCredentialEmpty());
  return buf_->allowAccess();
}

base::Result<void> Protector::denyAccess() {
  if (!buf_) return base::Unexpected(ErrCredentialEmpty());
  return buf_->denyAccess();
}

std::uint64_t Protector::ref() const {
  std::lock_guard lock(mu_);
  return ref_;
}

void DestroyProtector(Protector& holder) {
  if (!holder.buf_) return;
  // The views are forgotten, not wiped one by one: the pool wipes the whole page.
  holder.base_ = holder.copy_ = holder.hexEncode_ = holder.base64Encode_ = {};
  holder.ref_ = 0;
  // Release needs the buffer, so buf_ is reset only afterwards; from then on IsEmpty reports true.
  MemoryPool().Release(*holder.buf_);
  holder.buf_.reset();
}

}  // namespace z7::crypto
