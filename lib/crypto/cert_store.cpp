#include "lib/crypto/cert_store.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "lib/base/fd_io.h"
#include "lib/crypto/accounts.h"
#include "lib/crypto/file_encryption.h"
#include "lib/utils/system_root.h"

namespace z7::crypto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Each PEM certificate block of the text, parsed on its own so that a damaged block does
// not hide the ones after it.
void ParsePem(std::string_view text, std::vector<std::unique_ptr<X509, void (*)(X509*)>>& out) {
  for (size_t begin = text.find(kBegin); begin != std::string_view::npos; begin = text.find(kBegin, begin + 1)) {
    const size_t end = text.find(kEnd, begin);
    if (end == std::string_view::npos) return;
    const std::string_view block = text.substr(begin, end + kEnd.size() - begin);
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    if (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
      out.emplace_back(cert, &X509_free);
    }
  }
}

// The subject's common name as UTF-8; the last one when there are several, as it names the
// most specific subject.
std::string CommonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  int index = -1;
  for (int next = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); next >= 0;
       next = X509_NAME_get_index_by_NID(subject, NID_commonName, next)) {
    index = next;
  }
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  if (length < 0) return {};
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return name;
}

bool HasFileEncryptionUsage(X509* cert) {
  auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (usages == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i) {
    found = found || OBJ_obj2nid(sk_ASN1_OBJECT_value(usages, i)) == NID_ms_efs;  // 1.3.6.1.4.1.311.10.3.4
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

}  // namespace

bool IsFileEncryptCertOf(X509* cert, std::string_view account) {
  return !account.empty() && CommonName(cert) == account && HasFileEncryptionUsage(cert);
}

base::Result<void> certStore::Open() {
  Close();
  const std::string folder = root_.Path(kCertStoreFolder);
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path().string());
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return base::Unexpected(base::Error(fmt::format("read {}: {}", folder, ec.message())));
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    auto text = base::ReadWholeFile(file);
    if (text) ParsePem(*text, certs_);  // an unreadable file holds no certificate we can use
  }
  return {};
}

void certStore::lookupFileEncryptCert(std::string_view account, const std::function<bool(X509*)>& visit) const {
  for (const auto& cert : certs_) {
    if (IsFileEncryptCertOf(cert.get(), account) && !visit(cert.get())) return;
  }
}

base::Result<EncryptionCertificate> certStore::LookupFileEncryptCert(std::string_view account) const {
  auto uid = LookupAccountUid(root_, account);
  if (!uid) return base::Unexpected(uid.error());
  std::vector<std::uint8_t> der;
  lookupFileEncryptCert(account, [&](X509* cert) {
    const int length = i2d_X509(cert, nullptr);
    if (length > 0) {
      der.resize(static_cast<size_t>(length));
      unsigned char* out = der.data();
      i2d_X509(cert, &out);
    }
    return false;
  });
  if (der.empty()) return base::Unexpected(ErrCertNotFound());
  return EncryptionCertificate{*uid, std::move(der)};
}

}  // namespace z7::crypto
