#include "lib/crypto/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include "lib/base/openssl_error.h"

namespace z7::crypto {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

base::Error OpenSslError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, base::TakeOpenSslError().value_or("unknown error")));
}

// The AES variant for the key, or the "failed to new cipher" error.
base::Result<const EVP_CIPHER*> CipherFor(ByteView key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
  }
  return base::Unexpected(base::Errorf("failed to new cipher ({})",
                                       base::Error(fmt::format("crypto/aes: invalid key size {}", key.size()))));
}

// A context ready for the operation with key and nonce, or the "failed to new GCM" error.
base::Result<CipherContext> NewGcm(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, bool encrypt) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1) {
    return base::Unexpected(base::Errorf("failed to new GCM ({})", OpenSslError("EVP GCM set-up")));
  }
  return ctx;
}

}  // namespace

base::Result<Bytes> Encrypt(ByteView plaintext, ByteView key) {
  auto cipher = CipherFor(key);
  if (!cipher) return base::Unexpected(cipher.error());
  Bytes sealed(kNonceSize + plaintext.size() + kTagSize, 0);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceSize)) != 1) {
    return base::Unexpected(OpenSslError("read random nonce"));
  }
  auto ctx = NewGcm(*cipher, key, ByteView(sealed.data(), kNonceSize), true);
  if (!ctx) return base::Unexpected(ctx.error());
  int written = 0, final_written = 0;
  std::uint8_t* out = sealed.data() + kNonceSize;
  if (EVP_EncryptUpdate(ctx->get(), out, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) != 1) {
    return base::Unexpected(OpenSslError("AES-GCM seal"));
  }
  return sealed;
}

base::Result<Bytes> Decrypt(ByteView sealed, ByteView key) {
  auto cipher = CipherFor(key);
  if (!cipher) return base::Unexpected(cipher.error());
  if (sealed.size() < kNonceSize + kTagSize) {
    return base::Unexpected(
        base::Errorf("failed to decrypt ({})", base::Error("cipher: message authentication failed")));
  }
  auto ctx = NewGcm(*cipher, key, sealed.first(kNonceSize), false);
  if (!ctx) return base::Unexpected(ctx.error());
  const ByteView body = sealed.subspan(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  const ByteView tag = sealed.last(kTagSize);
  Bytes plaintext(body.size(), 0);
  int written = 0, final_written = 0;
  const bool opened =
      EVP_DecryptUpdate(ctx->get(), plaintext.data(), &written, body.data(), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_DecryptFinal_ex(ctx->get(), plaintext.data() + written, &final_written) == 1;
  if (!opened) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return base::Unexpected(
        base::Errorf("failed to decrypt ({})", base::Error("cipher: message authentication failed")));
  }
  return plaintext;
}

}  // namespace z7::crypto
