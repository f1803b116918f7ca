// RSA signing on OpenSSL's EVP interface.
#include "commonlib/crypto/rsa_sign.h"

#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include "lib/base/encoding.h"
#include "lib/base/openssl_error.h"

namespace z7::commonlib::crypto {
namespace {

// The text of OpenSSL's latest error, or `fallback` when it recorded none.
base::Error OpenSslError(std::string_view fallback) {
  // Only reached on a failure path. OpenSSL's own text wins, so the fallback shows up only when
  // the library queued no error.
  return base::Error(base::TakeOpenSslError().value_or(std::string(fallback)));
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

base::Result<Pkey> ParsePkcs1PrivateKey(const std::string& der) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  if (decoder == nullptr) return base::Unexpected(OpenSslError("no decoder for PKCS #1 RSA keys"));
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t length = der.size();
  // The decoder advances data and lowers length by what it consumed, so length == 0 demands that
  // the key fill the whole input. Bytes left after a well-formed key make the parse fail.
  const bool ok = OSSL_DECODER_from_data(decoder, &data, &length) == 1 && length == 0;
  OSSL_DECODER_CTX_free(decoder);
  // Takes ownership before the result is judged, because a key can already be set when the length
  // check fails; both returns then free or hand it over.
  Pkey owned(key);
  if (!ok || owned == nullptr) {
    return base::Unexpected(
        OpenSslError(length != 0 && owned ? "trailing data after the key" : "not a PKCS #1 RSA private key"));
  }
  return owned;
}

}  // namespace

base::Result<std::string> RsaSignWithSha256(std::string_view private_key, std::string_view data) {
  std::string compact(private_key);
  // The class takes unsigned char, and removal happens before decoding, so a key wrapped with CR
  // LF reaches the decoder as one unbroken run.
  std::erase_if(compact, [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  auto der = base::Base64Decode(compact);
  // Wipes the stripped copy before the decode result is looked at, so the error return is covered
  // as well. OPENSSL_cleanse is used because a plain memset on a dying buffer may be optimised
  // away.
  OPENSSL_cleanse(compact.data(), compact.size());
  if (!der) return base::Unexpected(base::Errorf("private key decode error: {}", der.error()));
  auto key = ParsePkcs1PrivateKey(*der);
  if (!key) return base::Unexpected(base::Errorf("ParsePKCS1PrivateKey err: {}", key.error()));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t length = 0;
  // No padding is set, so an RSA key signs with OpenSSL's default, PKCS #1 v1.5. The
  // EVP_DigestSign call with a null output only reports the largest signature size, 256 bytes for
  // a 2048-bit key, and leaves the context ready for the real call.
  if (ctx == nullptr || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, nullptr, 0) != 1) {
    return base::Unexpected(base::Errorf("Error from signing: {}", OpenSslError("cannot start signing")));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return base::Unexpected(base::Errorf("Error from signing: {}", OpenSslError("signing failed")));
  }
  // The second call stores the number of bytes written in length, so the string is cut to that.
  signature.resize(length);
  return signature;
}

}  // namespace z7::commonlib::crypto
