// The password-to-x derivations: pinned to independent vectors, and their faults named.
#include "tools/signin/client/password_key.h"

#include <openssl/sha.h>

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/sign_in_client.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

// Goes through a number, which cannot keep leading zero bytes. None of the vectors here starts
// with one; a new vector that did could come back shorter than its text.
srp::Bytes Hex(std::string_view hex) { return srp::NumberFromString(hex)->ToBytes(); }

// Calls OpenSSL directly, so the expected values do not rest on the code under test.
srp::Bytes Sha256(const srp::Bytes& data) {
  srp::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

TEST(PasswordKeyTest, Sha256SaltPasswordIsTheHashOfSaltThenPassword) {
  const srp::Bytes salt = Hex("c0ffee0123456789abcdef");
  // The hashMeta is deliberately not JSON: this scheme must accept it without parsing it.
  auto x = PasswordKey(kHashSha256SaltPassword, "ignored", salt, "correct horse");
  ASSERT_OK(x);
  // The form the agent's own tests make verifiers with.
  EXPECT_EQ(x->ToBytes(), testing::PasswordKey(salt, "correct horse").ToBytes());
}

TEST(PasswordKeyTest, Pbkdf2Sha256HashesTheSaltThenTheStretchedPassword) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1), first 32 bytes.
  const srp::Bytes salt{'s', 'a', 'l', 't'};
  // Builds salt | stretched, the input of the outer hash. The salt counts twice, once inside
  // PBKDF2 and once here.
  srp::Bytes input(salt);
  const srp::Bytes stretched = Hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  input.insert(input.end(), stretched.begin(), stretched.end());

  // The extra key checks that unknown members of hashMeta are tolerated.
  auto x = PasswordKey(kHashPbkdf2Sha256, R"({"iterations":1,"unknown":true})", salt, "passwd");
  ASSERT_OK(x);
  // The digest passes through a Number so that both sides lose leading zero bytes alike; comparing
  // with the raw digest would fail whenever it began with one.
  EXPECT_EQ(x->ToBytes(), srp::Number::FromBytes(Sha256(input)).ToBytes());
}

// Many iterations, and the empty password, against independent values of PBKDF2-HMAC-SHA256
// (RFC 7914, section 11, and Python's hashlib.pbkdf2_hmac).
TEST(PasswordKeyTest, Pbkdf2Sha256OverManyIterations) {
  struct Case {
    std::string_view password;
    srp::Bytes salt;
    int iterations;
    // The PBKDF2 output in hexadecimal, not x itself; the loop still hashes it together with the
    // salt.
    std::string_view stretched;
  };
  const Case cases[] = {
      {"Password", {'N', 'a', 'C', 'l'}, 80000, "4ddc1f9a8753e5b38e315758593ec76038f07aaabca1c6f932638d0b67bc52f2"},
      {"", {'s', 'a', 'l', 't'}, 4097, "3a3b1637a17276f5fd9d01e082a68a080173408637ac82df19dadcc9673a47f2"},
  };
  for (const Case& c : cases) {
    // Names the row by its iteration count when a check in the loop fails.
    SCOPED_TRACE(c.iterations);
    srp::Bytes input(c.salt);
    const srp::Bytes stretched = Hex(c.stretched);
    input.insert(input.end(), stretched.begin(), stretched.end());
    // Doubled braces are literal ones in fmt, so the first row gives {"iterations":80000}.
    auto x = PasswordKey(kHashPbkdf2Sha256, fmt::format(R"({{"iterations":{}}})", c.iterations), c.salt, c.password);
    ASSERT_OK(x);
    EXPECT_EQ(x->ToBytes(), srp::Number::FromBytes(Sha256(input)).ToBytes());
  }
}

// A record that asks for more stretching than the request has time for gives up at the
// deadline instead of holding the sign-in (ten million iterations take seconds).
TEST(PasswordKeyTest, Pbkdf2GivesUpAtTheDeadline) {
  const srp::Bytes salt{1, 2, 3};
  const auto start = std::chrono::steady_clock::now();
  // Ten million is the largest count allowed, so the range check lets it pass and only the
  // deadline can stop it.
  auto x = PasswordKey(kHashPbkdf2Sha256, R"({"iterations":10000000})", salt, "password",
                       base::Deadline::In(std::chrono::milliseconds(50)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(x.has_value());
  EXPECT_TRUE(x.error().Is(ErrUnsupportedHash())) << x.error().message();
  EXPECT_EQ(x.error().message(),
            "unsupported password hash (pbkdf2-sha256: 10000000 iterations do not finish within the request's time)");
  // Far above the 50 ms deadline, to leave room for a slow machine, yet short enough to show that
  // the work was cut off.
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(PasswordKeyTest, BadSchemesAndParametersAreNamed) {
  const srp::Bytes salt{1, 2, 3};
  struct Case {
    std::string_view hash_type;
    std::string_view hash_meta;
    std::string_view message;
  };
  // The rows cover unknown schemes, a hashMeta that is empty or no object, a missing or quoted
  // count, and the values just outside both bounds, 0 and 10,000,001.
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
    // Has to stop the test here, because error() may be read only when there is no value.
    ASSERT_FALSE(x.has_value());
    EXPECT_EQ(x.error().message(), c.message);
  }
  // The escape ends before the "o", which is no hexadecimal digit, so the name is byte 1 followed
  // by "odd". The message must show that control byte as "?" and not pass it on raw.
  EXPECT_TRUE(PasswordKey("\x01odd", "", salt, "pw").error().Is(ErrUnsupportedHash()));
  EXPECT_EQ(PasswordKey("\x01odd", "", salt, "pw").error().message(), "unsupported password hash '?odd'");
}

}  // namespace
}  // namespace z7::signin
