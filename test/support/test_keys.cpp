// Test keys and certificates made with OpenSSL; any failure aborts the test program, since a
// test without its fixture cannot say anything.
#include "test/support/test_keys.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/base/encoding.h"

namespace z7::testing {
namespace {

// Unlike assert, this also acts in builds that define NDEBUG.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test key fixture: %s failed\n", what);
    std::abort();
  }
}

// Takes ownership of the BIO. The text is copied first because data points into memory that
// BIO_free releases.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string PublicPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PUBKEY(bio, key) == 1, "PEM_write_bio_PUBKEY");
  return BioText(bio);
}

std::string PrivatePem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and can be loaded
  // without a prompt.
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
  return BioText(bio);
}

std::string CertPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  return BioText(bio);
}

// The issuer supplies what an authority key identifier refers to, and the certificate's own key
// supplies the subject key identifier. A self-signed certificate is passed as both.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate that the caller owns. A null issuer makes it self-issued, with
// its own subject as issuer name. Extensions must be added before the caller signs, since the
// signature covers them.
X509* NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago until 24 hours ahead, so a slightly slow clock still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);

  return cert;
}

}  // namespace

RsaKeyPair GenerateRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(key != nullptr, "EVP_RSA_gen");
  unsigned char* der = nullptr;
  size_t length = 0;
  OSSL_ENCODER_CTX* encoder =
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "type-specific", nullptr);
  Check(encoder != nullptr && OSSL_ENCODER_to_data(encoder, &der, &length) == 1, "PKCS #1 encoding");
  OSSL_ENCODER_CTX_free(encoder);
  RsaKeyPair pair;
  pair.private_key_base64 = base::Base64Encode(std::string_view(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  pair.public_key_pem = PublicPem(key);
  EVP_PKEY_free(key);
  return pair;
}

// Returns false for an unreadable key as well as for a wrong signature, unlike the makers here,
// which abort.
bool VerifyRsaSha256(const std::string& public_key_pem, const std::string& data, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // No padding is set, so OpenSSL's default for RSA keys, PKCS #1 v1.5, applies.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

TestPki MakeTestPki(const std::vector<std::string>& dns_names) {
  EVP_PKEY* ca_key = EVP_RSA_gen(2048);
  EVP_PKEY* server_key = EVP_RSA_gen(2048);
  Check(ca_key != nullptr && server_key != nullptr, "EVP_RSA_gen");

  X509* ca = NewCert(ca_key, "Z7 test CA", nullptr, 1);
  AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must precede the server certificate's authority key identifier, whose "keyid" is copied from
  // this extension of the CA.
  AddExtension(ca, ca, NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, 256 bytes for a 2048-bit key, so success is tested
  // as above zero, not as 1.
  Check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign CA");

  X509* server = NewCert(server_key, dns_names.empty() ? "localhost" : dns_names.front().c_str(), ca, 2);
  std::string san = "IP:127.0.0.1";
  for (const std::string& name : dns_names) san += ",DNS:" + name;
  AddExtension(server, ca, NID_subject_alt_name, san);
  AddExtension(server, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server, ca, NID_ext_key_usage, "serverAuth");
  AddExtension(server, ca, NID_authority_key_identifier, "keyid");
  Check(X509_sign(server, ca_key, EVP_sha256()) > 0, "sign server certificate");

  TestPki pki{CertPem(ca), CertPem(server), PrivatePem(server_key)};
  X509_free(ca);
  X509_free(server);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  return pki;
}

}  // namespace z7::testing
