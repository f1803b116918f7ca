/*
 * Makes RSA device keys, recovers the public half of a private one and opens the key stored on a
 * device. The private key travels as Base64 of PKCS #1 DER, so what GenerateDeviceKey returns can
 * be fed to PublicKeyOf; both write the public key through PublicPem. Buffers that held private
 * key bytes are wiped once they have been used.
 */
#include "tools/common/device_key.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "lib/base/encoding.h"
#include "lib/base/openssl_error.h"
#include "lib/utils/config_manager.h"

namespace z7::tools {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Adds OpenSSL's own error text when there is one, so call it right after the failure, before
// other OpenSSL calls.
base::Error OpenSslError(std::string_view what) {
  const auto text = base::TakeOpenSslError();
  return base::Error(text ? fmt::format("{}: {}", what, *text) : std::string(what));
}

base::Result<std::string> PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key) != 1) {
    // BIO_free accepts null, so this also serves the case where no BIO was created.
    BIO_free(bio);
    return base::Unexpected(OpenSslError("write the public key"));
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(bio);
  return pem;
}

}  // namespace

base::Result<DeviceKey> GenerateDeviceKey(int bits) {
  Pkey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (key == nullptr) return base::Unexpected(OpenSslError("generate an RSA key"));
  unsigned char* der = nullptr;
  size_t length = 0;
  // For an RSA key the "type-specific" structure is PKCS #1, the form that PublicKeyOf decodes.
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr);
  const bool encoded = encoder != nullptr && OSSL_ENCODER_to_data(encoder, &der, &length) == 1;
  OSSL_ENCODER_CTX_free(encoder);
  if (!encoded) return base::Unexpected(OpenSslError("encode the private key as PKCS #1"));
  DeviceKey pair;
  pair.private_key_base64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(der), length));
  // Wipes the plain DER private key before its memory goes back to the heap.
  OPENSSL_clear_free(der, length);
  auto pem = PublicPem(key.get());
  if (!pem) return base::Unexpected(pem.error());
  pair.public_key_pem = std::move(*pem);
  return pair;
}

base::Result<std::string> PublicKeyOf(std::string_view private_key_base64) {
  auto der = base::Base64Decode(private_key_base64);
  if (!der) return base::Unexpected(base::Errorf("the private key is not Base64 ({})", der.error()));
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* decoder =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr);
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  size_t left = der->size();
  // The decoder advances `data` and lowers `left`; requiring 0 refuses a valid key with extra
  // bytes after it.
  const bool decoded = decoder != nullptr && OSSL_DECODER_from_data(decoder, &data, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(decoder);
  OPENSSL_cleanse(der->data(), der->size());
  // Takes over whatever the decoder produced before the check, so that the early return frees it
  // too.
  Pkey key(raw);
  if (!decoded || key == nullptr) return base::Unexpected(OpenSslError("the private key is not a PKCS #1 RSA key"));
  return PublicPem(key.get());
}

OpenedDeviceKey::~OpenedDeviceKey() {
  OPENSSL_cleanse(key2.data(), key2.size());
  OPENSSL_cleanse(private_key_base64.data(), private_key_base64.size());
}

// Works in stages, and the part in the error tells which key failed: everything up to deriving
// key2 counts as kKey2, and only opening the private key with it as kPrivateKey.
std::expected<OpenedDeviceKey, DeviceKeyError> OpenDeviceKey(const utils::SystemRoot& root,
                                                             const std::string& private_key_path,
                                                             const std::string& key2_path) {
  auto fail = [](DeviceKeyPart part, base::Error error) {
    return std::unexpected(DeviceKeyError{part, std::move(error)});
  };
  struct stat info {};
  // Looked at first, so that a missing file is reported with its system error and not as a failed
  // load.
  if (::stat(key2_path.c_str(), &info) != 0) {
    return fail(DeviceKeyPart::kKey2, base::Error::FromErrno(errno, key2_path));
  }
  auto data = utils::DataFolder::Of(root);
  if (!data) return fail(DeviceKeyPart::kKey2, data.error());
  utils::ConfigManager settings(*data);  // the data folder's derivation texts, as the agent reads them
  crypto::Key2Manager manager(crypto::DefaultSystemIdentity(root), settings, private_key_path, key2_path);
  if (auto loaded = manager.Init(); !loaded) {
    return fail(DeviceKeyPart::kKey2, base::Errorf("{} unreadable: {}", key2_path, loaded.error()));
  }
  auto key2 = manager.GetKey2();
  if (!key2) return fail(DeviceKeyPart::kKey2, base::Errorf("does not derive: {}", key2.error()));
  // From here on an early return destroys this object, whose destructor wipes the key2 it already
  // holds.
  OpenedDeviceKey opened;
  opened.record = manager.info();
  opened.key2 = std::move(*key2);
  auto private_key = manager.GetPrivateKey();
  if (!private_key) {
    return fail(DeviceKeyPart::kPrivateKey, base::Errorf("does not open under key2: {}", private_key.error()));
  }
  opened.private_key_base64 = std::move(*private_key);
  return opened;
}

}  // namespace z7::tools
