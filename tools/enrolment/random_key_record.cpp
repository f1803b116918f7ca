/*
 * Turns a random-key record into one line of JSON and back. Encoding checks nothing, while
 * decoding tests version, device_id and random_key in that order and stops at the first failure.
 * Whether the sealed key opens is not tested here, only that it is long enough.
 */
#include "tools/enrolment/random_key_record.h"

#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"
#include "lib/crypto/aes_gcm.h"
#include "tools/enrolment/enrolment.h"

namespace z7::tools {
namespace {

constexpr int kRandomKeyRecordVersion = 1;
// A sealed key of at least 16 bytes: nonce, key, tag.
constexpr size_t kMinSealedSize = crypto::kNonceSize + 16 + crypto::kTagSize;

std::unexpected<base::Error> Fail(const std::string& what) {
  return base::Unexpected(base::Error("random-key record: " + what));
}

}  // namespace

std::string EncodeRandomKeyRecord(const RandomKeyRecord& record) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys by name.
  nlohmann::ordered_json json;
  json["version"] = kRandomKeyRecordVersion;
  json["device_id"] = record.device_id;
  json["random_key"] = base::Base64Encode(record.sealed_random_key);
  return json.dump() + "\n";
}

base::Result<RandomKeyRecord> DecodeRandomKeyRecord(std::string_view json_text) {
  // With exceptions off, malformed text yields a discarded value instead of a throw.
  const auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return Fail("not a JSON object");
  const auto version = json.find("version");
  // The type is tested before get, so "1" as text or 1.0 is refused rather than converted.
  if (version == json.end() || !version->is_number_integer() || version->get<int>() != kRandomKeyRecordVersion) {
    return Fail("'version' must be 1");
  }
  const auto device_id = json.find("device_id");
  if (device_id == json.end() || !device_id->is_string() || !IsLowerCaseUuid(device_id->get<std::string>())) {
    return Fail("'device_id' is missing or not a lower-case UUID");
  }
  const auto random_key = json.find("random_key");
  if (random_key == json.end() || !random_key->is_string()) return Fail("'random_key' is missing or not a text");
  auto sealed = base::Base64Decode(random_key->get<std::string>());
  if (!sealed) return Fail("'random_key' is not Base64 (" + sealed.error().message() + ")");
  // The least is 12 + 16 + 16 = 44 bytes: 43 are refused, a sealed 32-byte key has 60.
  if (sealed->size() < kMinSealedSize) {
    return Fail("'random_key' holds " + std::to_string(sealed->size()) + " bytes, too few for a sealed key");
  }
  return RandomKeyRecord{device_id->get<std::string>(), {sealed->begin(), sealed->end()}};
}

}  // namespace z7::tools
