/*
 * Builds a self-signed P-256 certificate in memory and returns its PEM text with the SHA-1 of its
 * DER bytes.
 */
#include "test/support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <span>

#include "lib/base/encoding.h"

namespace z7::testing {

MadeCert MakeCert(const CertSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Both offsets are seconds from now. With the defaults the validity starts one day back (-1 *
  // 86400) and ends 364 days ahead ((-1 + 365) * 86400 = 31449600).
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.valid_from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), (spec.valid_from_days + spec.valid_days) * 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Velmoran"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (spec.extended_key_usage != nullptr) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, spec.extended_key_usage);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extension set above.
  X509_sign(cert, key, EVP_sha256());

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  MadeCert made{std::string(data, static_cast<size_t>(length)), ""};
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int der_length = i2d_X509(cert, &der);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(der_length), digest);
  made.sha1_hex = base::HexEncode(std::span(digest, sizeof digest));
  OPENSSL_free(der);
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

}  // namespace z7::testing
