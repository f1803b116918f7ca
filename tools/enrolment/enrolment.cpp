/*
 * Converts an enrolment record to JSON text and back, and refuses text that does not describe a
 * usable device. EncodeEnrolment writes the fields as they are, without checking them.
 * DecodeEnrolment does the checking in stages: JSON syntax, version, text fields, the form of the
 * identifier and the public key, and finally key2. It stops at the first fault, and a record is
 * returned only when every stage has passed.
 */
#include "tools/enrolment/enrolment.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <exception>

#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"

namespace z7::tools {

// 32 hexadecimal digits and 4 hyphens make the 36 characters. Only the form counts; the version
// and variant digits inside a UUID are not looked at.
bool IsLowerCaseUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

bool IsRsaPublicKeyPem(const std::string& pem) {
  // The BIO reads from pem's own memory without copying it, so pem must stay unchanged until
  // BIO_free. The parsed key is independent of both.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A PEM of another key type, such as an elliptic curve key, parses well and is turned away only
  // here.
  const bool rsa = key != nullptr && EVP_PKEY_is_a(key, "RSA") == 1;
  EVP_PKEY_free(key);
  return rsa;
}

base::Result<std::string> TextField(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return base::Unexpected(base::Error(fmt::format("enrolment record: '{}' is missing", key)));
  if (!it->is_string()) return base::Unexpected(base::Error(fmt::format("enrolment record: '{}' is not a text", key)));
  return it->get<std::string>();
}

}  // namespace

std::string EncodeEnrolment(const EnrolmentRecord& record) {
  // The ordered variant keeps the order of insertion; plain nlohmann::json would sort the keys by
  // name.
  nlohmann::ordered_json json;
  json["version"] = kEnrolmentVersion;
  json["tenant"] = record.tenant;
  json["device_id"] = record.device_id;
  json["hostname"] = record.hostname;
  json["public_key"] = record.public_key_pem;
  json["key2"] = base::Base64Encode(record.key2);
  // dump escapes the PEM's line breaks, so the record stays on one line. It throws if a text is
  // not valid UTF-8.
  return json.dump() + "\n";
}

base::Result<EnrolmentRecord> DecodeEnrolment(std::string_view json_text) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(json_text);
  } catch (const std::exception& e) {
    return base::Unexpected(base::Error(fmt::format("enrolment record is not JSON: {}", e.what())));
  }
  if (!json.is_object()) return base::Unexpected(base::Error("enrolment record is not a JSON object"));
  const auto version = json.find("version");
  // The type is tested before get, which would throw on a text outside the try block above. A
  // version of 1.0 is refused too, as it is not an integer.
  if (version == json.end() || !version->is_number_integer() || version->get<int>() != kEnrolmentVersion) {
    return base::Unexpected(base::Error(fmt::format("enrolment record: 'version' must be {}", kEnrolmentVersion)));
  }

  EnrolmentRecord record;
  // Pairs each key with the member it fills; the order of the pairs decides which fault is
  // reported first.
  for (auto [key, field] : {std::pair{"tenant", &record.tenant}, std::pair{"device_id", &record.device_id},
                            std::pair{"hostname", &record.hostname}, std::pair{"public_key", &record.public_key_pem}}) {
    auto text = TextField(json, key);
    if (!text) return base::Unexpected(text.error());
    *field = std::move(*text);
  }
  if (record.tenant.empty()) return base::Unexpected(base::Error("enrolment record: 'tenant' is empty"));
  if (!IsLowerCaseUuid(record.device_id)) {
    return base::Unexpected(base::Error(
        fmt::format("enrolment record: 'device_id' '{}' is not a lower-case UUID (8-4-4-4-12)", record.device_id)));
  }
  if (!IsRsaPublicKeyPem(record.public_key_pem)) {
    return base::Unexpected(base::Error("enrolment record: 'public_key' is not a PEM RSA public key"));
  }
  auto key2_text = TextField(json, "key2");
  if (!key2_text) return base::Unexpected(key2_text.error());
  auto key2 = base::Base64Decode(*key2_text);
  if (!key2) return base::Unexpected(base::Errorf("enrolment record: 'key2' is not Base64 ({})", key2.error()));
  // The length is that of the decoded bytes: 32 bytes arrive as 44 Base64 characters.
  if (key2->size() != 16 && key2->size() != 24 && key2->size() != 32) {
    return base::Unexpected(base::Error(
        fmt::format("enrolment record: 'key2' holds {} bytes, not an AES key of 16, 24 or 32", key2->size())));
  }
  record.key2.assign(key2->begin(), key2->end());
  return record;
}

}  // namespace z7::tools
