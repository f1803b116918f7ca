// The password-to-x derivations: pinned to independent vectors, and their faults named.
#include "tools/signin/client/password_key.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "lib/ipc/handler/sign_in_client_testing.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

srp::Bytes Hex(std::string_view hex) { return srp::NumberFromString(hex)->ToBytes(); }

srp::Bytes Sha256(const srp::Bytes& data) {
  srp::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

TEST(PasswordKeyTest, Sha256SaltPasswordIsTheHashOfSaltThenPassword) {
  const srp::Bytes salt = Hex("c0ffee0123456789abcdef");
  auto x = PasswordKey(kHashSha256SaltPassword, "ignored", salt, "correct horse");
  ASSERT_TRUE(x.has_value()) << x.error().message();
  // The form the agent's own tests make verifiers with.
  EXPECT_EQ(x->ToBytes(), ipc::handler::testing::PasswordKey(salt, "correct horse").ToBytes());
}

TEST(PasswordKeyTest, Pbkdf2Sha256HashesTheSaltThenTheStretchedPassword) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1), first 32 bytes.
  const srp::Bytes salt{'s', 'a', 'l', 't'};
  srp::Bytes input(salt);
  const srp::Bytes stretched = Hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  input.insert(input.end(), stretched.begin(), stretched.end());

  auto x = PasswordKey(kHashPbkdf2Sha256, R"({"iterations":1,"unknown":true})", salt, "passwd");
  ASSERT_TRUE(x.has_value()) << x.error().message();
  EXPECT_EQ(x->ToBytes(), srp::Number::FromBytes(Sha256(input)).ToBytes());
}

TEST(PasswordKeyTest, BadSchemesAndParametersAreNamed) {
  const srp::Bytes salt{1, 2, 3};
  struct Case {
    std::string_view hash_type;
    std::string_view hash_meta;
    std::string_view message;
  };
  const Case cases[] = {
      {"argon2id", "", "unsupported password hash 'argon2id'"},
      {"", "", "unsupported password hash ''"},
      {kHashPbkdf2Sha256, "", "pbkdf2-sha256: hashMeta is not a JSON object"},
      {kHashPbkdf2Sha256, "[1]", "pbkdf2-sha256: hashMeta is not a JSON object"},
      {kHashPbkdf2Sha256, "{}", "pbkdf2-sha256: hashMeta has no whole number \"iterations\""},
      {kHashPbkdf2Sha256, R"({"iterations":"1000"})", "pbkdf2-sha256: hashMeta has no whole number \"iterations\""},
      {kHashPbkdf2Sha256, R"({"iterations":0})", "pbkdf2-sha256: iterations 0 outside 1 to 10000000"},
      {kHashPbkdf2Sha256, R"({"iterations":10000001})", "pbkdf2-sha256: iterations 10000001 outside 1 to 10000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash_type);
    SCOPED_TRACE(c.hash_meta);
    auto x = PasswordKey(c.hash_type, c.hash_meta, salt, "pw");
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().message(), c.message);
  }
  EXPECT_TRUE(PasswordKey("\x01odd", "", salt, "pw").error().Is(ErrUnsupportedHash()));
  EXPECT_EQ(PasswordKey("\x01odd", "", salt, "pw").error().message(), "unsupported password hash '?odd'");
}

}  // namespace
}  // namespace z7::signin
