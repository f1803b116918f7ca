// The enrolment record as the development cloud will read it: what the set-up tool writes
// reads back, and a record that cannot describe a device is refused with the key at fault.
#include "tools/enrolment/enrolment.h"
#include "tools/enrolment/random_key_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test/support/test_keys.h"

namespace z7::tools {
namespace {

EnrolmentRecord Record() {
  // Generated on the first call and kept, so that every Record() in the run is equal. A fresh key
  // each time would break the round-trip comparison below.
  static const std::string pem = testing::GenerateRsaKey().public_key_pem;
  return {"acme", "4c4c4544-0042-3510-8052-b4c04f4e3232", "pc-17", pem, std::vector<std::uint8_t>(32, 0xab)};
}

TEST(Enrolment, RoundTripsWithKeysInDocumentedOrder) {
  const std::string text = EncodeEnrolment(Record());
  // Compares the raw text, since parsing it first would lose the order of the keys. The
  // expectation ends at the PEM header because the key differs from run to run.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"tenant":"acme","device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232",)"
                               R"("hostname":"pc-17","public_key":"-----BEGIN PUBLIC KEY-----)"))
      << text;
  auto decoded = DecodeEnrolment(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // Equality covers all fields, key2's bytes included, so a field dropped by either direction
  // shows up here.
  EXPECT_EQ(*decoded, Record());
}

TEST(Enrolment, RefusesRecordsThatCannotDescribeADevice) {
  // Each case spoils one field of an otherwise good record, so the expected error can only come
  // from that field. The error is a fragment of the message; "'device_id' 'pc-17'" also checks
  // that the offending value is quoted.
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    const char* error;
  } cases[] = {
      {"unknown version", [](nlohmann::json& j) { j["version"] = 2; }, "'version' must be 1"},
      {"missing tenant", [](nlohmann::json& j) { j.erase("tenant"); }, "'tenant' is missing"},
      {"tenant of wrong type", [](nlohmann::json& j) { j["tenant"] = 7; }, "'tenant' is not a text"},
      {"upper-case device id", [](nlohmann::json& j) { j["device_id"] = "4C4C4544-0042-3510-8052-B4C04F4E3232"; },
       "'device_id'"},
      {"device id not a UUID", [](nlohmann::json& j) { j["device_id"] = "pc-17"; }, "'device_id' 'pc-17'"},
      {"public key not PEM", [](nlohmann::json& j) { j["public_key"] = "MIIBIjANBg"; }, "'public_key'"},
      {"key2 not Base64", [](nlohmann::json& j) { j["key2"] = "not base64!"; }, "'key2' is not Base64"},
      {"key2 of 20 bytes", [](nlohmann::json& j) { j["key2"] = "AAAAAAAAAAAAAAAAAAAAAAAAAAA="; }, "holds 20 bytes"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise point at the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    // A plain nlohmann::json sorts its keys, so the text decoded here is no longer in the
    // documented order. The decoder looks keys up by name and does not mind.
    auto json = nlohmann::json::parse(EncodeEnrolment(Record()));
    c.change(json);
    auto decoded = DecodeEnrolment(json.dump());
    // Has to be an ASSERT: error() below is meaningful only on a failed result. It also ends the
    // whole test, so later cases do not run.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message(), ::testing::HasSubstr(c.error));
  }
  // The first is valid JSON but an array, the second an object cut off in the middle; they fail at
  // the object check and at the parser.
  EXPECT_FALSE(DecodeEnrolment("[1,2]").has_value());
  EXPECT_FALSE(DecodeEnrolment("{\"version\":1,").has_value());
}

TEST(RandomKeyRecord, RoundTripsAndRefusesWhatCannotBeASealedKey) {
  const RandomKeyRecord record{"4c4c4544-0042-3510-8052-b4c04f4e3232", std::vector<std::uint8_t>(60, 0x5a)};
  const std::string text = EncodeRandomKeyRecord(record);
  // Stops at the opening quote of random_key; the encoded bytes themselves are covered by the
  // round trip.
  EXPECT_TRUE(text.starts_with(R"({"version":1,"device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232","random_key":")"))
      << text;
  auto decoded = DecodeRandomKeyRecord(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, record);

  // The texts are written out in full instead of being derived from a good record. In the last
  // one, four Base64 characters carry 24 bits, hence the "3 bytes" in the expected message.
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {R"([])", "not a JSON object"},
      {R"({"version":2,"device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232","random_key":""})", "'version' must be 1"},
      {R"({"version":1,"device_id":"pc-17","random_key":""})", "'device_id'"},
      {R"({"version":1,"device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232"})", "'random_key' is missing"},
      {R"({"version":1,"device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232","random_key":"%%"})", "not Base64"},
      {R"({"version":1,"device_id":"4c4c4544-0042-3510-8052-b4c04f4e3232","random_key":"AAAA"})", "3 bytes, too few"},
  };
  for (const auto& c : refused) {
    auto result = DecodeRandomKeyRecord(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_THAT(result.error().message(), ::testing::HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace z7::tools
