// The file-encryption operations above the certificate store.
#include <openssl/sha.h>

#include <array>

#include "lib/base/encoding.h"
#include "lib/crypto/accounts.h"
#include "lib/crypto/cert_store.h"
#include "lib/crypto/file_encryption.h"
#include "lib/crypto/file_encryption_steps.h"
#include "lib/crypto/log.h"

namespace z7::crypto {
namespace {

// The SHA-1 digests of the account's certificates in the open store.
std::vector<std::string> lookupFileEncryptHash(const certStore& store, std::string_view account) {
  std::vector<std::string> hashes;
  // Both branches of the callback return true so that the walk goes on: an account may own several
  // matching certificates, and the list keeps the order in which the store hands them over.
  store.lookupFileEncryptCert(account, [&](X509* cert) {
    std::array<unsigned char, SHA_DIGEST_LENGTH> digest;
    unsigned int length = 0;
    // A certificate whose digest fails is logged and left out, so the result can be shorter than
    // the number of matches without the caller getting an error.
    if (X509_digest(cert, EVP_sha1(), digest.data(), &length) != 1) {
      Log().Error("calculate the SHA-1 digest of a certificate of {}", account);
      return true;
    }
    hashes.push_back(base::HexEncode(std::span(digest.data(), length)));
    return true;
  });
  return hashes;
}

}  // namespace

const base::Error& ErrCertNotFound() {
  static const base::Error error("cert not found");
  return error;
}

base::Result<void> AddCert(const utils::SystemRoot& root, const std::string& path, std::string_view account) {
  certStore store(root);
  if (auto opened = store.Open(); !opened)
    return base::Unexpected(base::Errorf("unable to open cert store ({})", opened.error()));
  auto cert = store.LookupFileEncryptCert(account);
  // The lookup's error is passed as an argument, not as text, so callers can still match
  // ErrCertNotFound with Is().
  if (!cert) return base::Unexpected(base::Errorf("unable to find cert for '{}' ({})", account, cert.error()));
  return addEncryptCertToPath(path, *cert);
}

base::Result<std::vector<std::string>> LookupUserFileEncryptHash(const utils::SystemRoot& root,
                                                                 std::string_view account) {
  certStore store(root);
  if (auto opened = store.Open(); !opened) return base::Unexpected(opened.error());
  // The uid itself is not used; the lookup makes an unknown account an error, whereas a known one
  // without certificates gets an empty list.
  if (auto uid = LookupAccountUid(root, account); !uid) return base::Unexpected(uid.error());
  return lookupFileEncryptHash(store, account);
}

}  // namespace z7::crypto
