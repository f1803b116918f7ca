/*
 * Signs short texts with 2048-bit keys generated inside each test and checks the result through
 * the matching public key, so no expected signature bytes are stored. The key text is then varied
 * with white space and must still give a valid signature, and unusable key texts must fail with an
 * error that names the stage.
 */
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "commonlib/crypto/rsa_sign.h"
#include "lib/base/encoding.h"
#include "test/support/test_keys.h"

namespace z7::commonlib::crypto {
namespace {

TEST(RsaSignWithSha256, SignatureVerifiesUnderThePublicKey) {
  const testing::RsaKeyPair key = testing::GenerateRsaKey(2048);
  auto signature = RsaSignWithSha256(key.private_key_base64, "GET /ws/v1/websocket  ");
  ASSERT_OK(signature);
  // The raw signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(signature->size(), 256u);
  EXPECT_TRUE(testing::VerifyRsaSha256(key.public_key_pem, "GET /ws/v1/websocket  ", *signature));
  // One trailing blank fewer must not verify, which shows that the data is signed byte for byte
  // and never trimmed.
  EXPECT_FALSE(testing::VerifyRsaSha256(key.public_key_pem, "GET /ws/v1/websocket ", *signature));
}

// A key text as a migration may seal it: a line break at the end, or wrapped at 64 columns.
TEST(RsaSignWithSha256, WhiteSpaceInTheKeyTextIsIgnored) {
  const testing::RsaKeyPair key = testing::GenerateRsaKey(2048);
  std::string wrapped;
  // substr clips the last piece, so the final line may be shorter than 64 characters, yet it too
  // ends in a line break.
  for (size_t at = 0; at < key.private_key_base64.size(); at += 64)
    wrapped += key.private_key_base64.substr(at, 64) + "\r\n";
  for (const std::string& text : {key.private_key_base64 + "\n", "  " + key.private_key_base64 + " \t", wrapped}) {
    auto signature = RsaSignWithSha256(text, "data");
    ASSERT_OK(signature);
    EXPECT_TRUE(testing::VerifyRsaSha256(key.public_key_pem, "data", *signature));
  }
}

TEST(RsaSignWithSha256, BadKeysFailBeforeSigning) {
  struct Case {
    std::string key;
    const char* prefix;
  };
  // The prefix tells the stage: "!" is outside the Base64 alphabet and fails in decoding, while
  // the second text decodes and fails only as DER.
  const Case cases[] = {
      {"not base64!", "private key decode error: "},
      {base::Base64Encode(std::string_view("not a DER key")), "ParsePKCS1PrivateKey err: "},
      {"", "ParsePKCS1PrivateKey err: "},
  };
  for (const Case& c : cases) {
    auto signature = RsaSignWithSha256(c.key, "data");
    ASSERT_FALSE(signature.has_value()) << c.key;
    EXPECT_TRUE(signature.error().message().starts_with(c.prefix)) << signature.error().message();
    EXPECT_NE(signature.error().cause(), nullptr);
  }
}

}  // namespace
}  // namespace z7::commonlib::crypto
