// A holder of one secret in a locked page that is read-only at rest. It hands out short-lived
// plain, hexadecimal and Base64 forms carved out of the same page, never out of ordinary
// (pageable) memory; a form stays valid until its Destroy call, the next Set or the holder's end.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/locked_memory_pool.h"

namespace z7::crypto {

// A view on part of the page: length 0 means the form is not materialised.
struct volatileData {
  std::uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;

  void Clear();
  void ExpandToCapacity() { length = capacity; }
  bool IsEmpty() const { return length == 0; }
  std::string_view String() const { return {reinterpret_cast<const char*>(data), length}; }
};

class Protector {
 public:
  Protector() = default;
  ~Protector() { DestroyProtector(*this); }
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // The longest secret a page can hold with all its forms (768 bytes on 4096-byte pages).
  static size_t MaxSecretSize();

  // Takes the secret into a fresh page and overwrites the caller's bytes with zeros.
  base::Result<void> Set(std::span<std::uint8_t> secret);
  base::Result<void> Set(std::string& secret) {
    return Set(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
  }
  bool IsEmpty() const { return !buf_.has_value(); }

  base::Result<std::string_view> NewString();
  base::Result<std::string_view> NewHexString();
  base::Result<std::string_view> NewBase64String();
  base::Result<std::string_view> NewRandomKeyString() { return NewBase64String(); }
  base::Result<void> DestroyString();
  base::Result<void> DestroyHexString();
  base::Result<void> DestroyBase64String();
  base::Result<void> DestroyRandomKeyString() { return DestroyBase64String(); }
  // Wipes every text form; keeps the secret.
  base::Result<void> Destroy();

  // Read-write access to raw() until denyAccess; "credential is empty" when empty.
  base::Result<void> allowAccess();
  base::Result<void> denyAccess();
  // The secret bytes themselves, not a copy.
  std::span<const std::uint8_t> raw() const { return {base_.data, base_.length}; }

  // Number of text forms currently materialised.
  std::uint64_t ref() const;

  // Empties the holder and gives its page back to the pool, which wipes it.
  friend void DestroyProtector(Protector& holder);

 private:
  enum class Encoding { kPlain, kHex, kBase64 };
  base::Result<std::string_view> encodeBase(volatileData& form, Encoding encoding);
  base::Result<void> clearData(volatileData& form);
  volatileData getEmptySlice(size_t offset, size_t capacity) const;

  std::optional<Buffer> buf_;
  mutable std::mutex mu_;
  std::uint64_t ref_ = 0;
  volatileData base_;
  volatileData copy_;
  volatileData hexEncode_;
  volatileData base64Encode_;
};

const base::Error& ErrCredentialEmpty();

}  // namespace z7::crypto
