/*
 * Seals and opens frame bodies with one key that is copied in at creation and wiped at
 * destruction. NewEncryptedChannel checks the key before the object exists; Write then lays out
 * nonce, ciphertext and tag in one string, and Read splits such a string by the same sizes. Each
 * call makes its own cipher context, so the key is the only state the calls share.
 */
#include "lib/ipc/encrypted_channel.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include "lib/base/openssl_error.h"

namespace z7::ipc {
namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewContext() { return CipherContext(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* Bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Takes the pending OpenSSL error as the detail, with a fixed text when there is none.
base::Error GcmError(std::string_view what) {
  return base::Errorf("AES-GCM {} failed ({})", what, base::TakeOpenSslError().value_or("no OpenSSL error"));
}

}  // namespace

// Copies without a bounds check: the length must already have been checked, as NewEncryptedChannel
// does.
EncryptedChannel::EncryptedChannel(std::span<const std::uint8_t> key) {
  std::copy(key.begin(), key.end(), block.begin());
}

EncryptedChannel::~EncryptedChannel() { OPENSSL_cleanse(block.data(), block.size()); }

base::Result<std::unique_ptr<EncryptedChannel>> NewEncryptedChannel(std::span<const std::uint8_t> key) {
  if (key.size() != kSessionKeySize) {
    return base::Unexpected(base::Errorf("session key must have {} bytes, not {}", kSessionKeySize, key.size()));
  }
  return std::unique_ptr<EncryptedChannel>(new EncryptedChannel(key));
}

base::Result<std::string> EncryptedChannel::Write(std::string_view bytes) {
  // Sized up front so that OpenSSL writes straight into it: a 5-byte body gives 12 + 5 + 16 = 33
  // bytes, an empty one 28.
  std::string sealed(kNonceSize + bytes.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(sealed);
  if (RAND_bytes(nonce, kNonceSize) != 1) return base::Unexpected(GcmError("nonce"));
  CipherContext ctx = NewContext();
  int n = 0;
  int tail = 0;
  // The order is fixed: GCM has a tag to hand out only after the final step. A null context stops
  // the chain before any call uses it.
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, block.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nonce + kNonceSize, &n, Bytes(bytes), static_cast<int>(bytes.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), nonce + kNonceSize + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, nonce + kNonceSize + n + tail) != 1) {
    return base::Unexpected(GcmError("seal"));
  }
  return sealed;
}

base::Result<std::string> EncryptedChannel::Read(std::string_view bytes) {
  // Must come before the split below, where the unsigned subtraction would wrap on a shorter
  // frame. Exactly 28 bytes pass and stand for an empty body.
  if (bytes.size() < kNonceSize + kTagSize) {
    return base::Unexpected(base::Errorf("encrypted frame of {} bytes is shorter than nonce and tag ({} bytes)",
                                         bytes.size(), kNonceSize + kTagSize));
  }
  const std::string_view nonce = bytes.substr(0, kNonceSize);
  const std::string_view ciphertext = bytes.substr(kNonceSize, bytes.size() - kNonceSize - kTagSize);
  // A copy, because the control call that sets the tag takes a mutable pointer.
  std::string tag(bytes.substr(bytes.size() - kTagSize));
  std::string plain(ciphertext.size(), '\0');
  CipherContext ctx = NewContext();
  int n = 0;
  int tail = 0;
  if (ctx == nullptr || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, block.data(), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), Bytes(plain), &n, Bytes(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, Bytes(tag)) != 1) {
    return base::Unexpected(GcmError("open"));
  }
  // The tag is compared here, so until this succeeds the decrypted bytes are unverified; on
  // failure they are dropped, not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + n, &tail) != 1) {
    // Empties the error queue, so that a later GcmError on this thread does not report a leftover
    // entry.
    ERR_clear_error();
    return base::Unexpected(base::Error("cipher: message authentication failed"));
  }
  return plain;
}

}  // namespace z7::ipc
