/*
 * Checks the encoders against known pairs in both directions, and checks that the decoder answers
 * malformed text with an error.
 */
#include "lib/base/encoding.h"

#include <gtest/gtest.h>

namespace z7::base {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(EncodingTest, KnownVectors) {
  // RFC 4648 section 10.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded).value(), plain);
  }
  // The explicit length keeps the zero byte; built from the literal alone, the view would end
  // before it and be empty.
  EXPECT_EQ(HexEncode(Bytes(std::string_view("\x00\xff\x10", 3))), "00ff10");
  EXPECT_EQ(Base64Encode(Bytes(std::string_view("\x00\xff", 2))), "AP8=");
}

TEST(EncodingTest, DecodingRefusesAnythingButStrictPaddedBase64) {
  // "Zh==" has the right shape, but 'h' is 33 (100001) and its low four bits belong to no byte, so
  // they must be zero; 'g' (100000) passes.
  for (std::string_view bad :
       {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Z===", "=Zm9", "Zg==Zm9v", "Zh==", "Zm9=", "Zm-v", "Zm8==", "Zg=A"}) {
    const auto decoded = Base64Decode(bad);
    EXPECT_FALSE(decoded.has_value()) << bad;
    if (!decoded) {
      EXPECT_NE(decoded.error().message().find("illegal base64 data at input byte"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace z7::base
