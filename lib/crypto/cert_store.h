// The machine's store of trusted people's certificates, where the file-encryption
// certificates of local accounts are looked up: the folder etc/Velmoran/TrustedPeople of the
// system root, holding PEM files. Used by the file-encryption operations only.
#pragma once

#include <openssl/x509.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::crypto {

inline constexpr std::string_view kCertStoreFolder = "etc/Velmoran/TrustedPeople";

// A file-encryption certificate found for an account.
struct EncryptionCertificate {
  uid_t user = 0;
  std::vector<std::uint8_t> der;  // the certificate as encoded
};

class certStore {
 public:
  // The store of the system under `root`, not yet read.
  explicit certStore(const utils::SystemRoot& root) : root_(root) {}

  // Reads every certificate of the store's folder, files in name order and certificates in file
  // order; what does not parse as an X.509 certificate is skipped. A store that is already
  // open is closed first. A missing folder is an empty store, as the system store always
  // exists; a folder that cannot be read fails.
  base::Result<void> Open();
  void Close() { certs_.clear(); }

  // Calls `visit` with each file-encryption certificate of the account (subject common name
  // equal to the name, byte for byte; extended key usage naming the Encrypting File System),
  // in store order, until it answers false.
  void lookupFileEncryptCert(std::string_view account, const std::function<bool(X509*)>& visit) const;
  // The account's first file-encryption certificate; "cert not found" when it has none.
  base::Result<EncryptionCertificate> LookupFileEncryptCert(std::string_view account) const;

 private:
  const utils::SystemRoot root_;
  std::vector<std::unique_ptr<X509, void (*)(X509*)>> certs_;
};

// True when the certificate is a file-encryption certificate of the account.
bool IsFileEncryptCertOf(X509* cert, std::string_view account);

}  // namespace z7::crypto
