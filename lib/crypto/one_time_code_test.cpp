#include "lib/crypto/one_time_code.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::crypto {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint At(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

OneTimeKey Key(std::string_view ascii_secret, CodeAlgorithm algorithm, int digits = 8) {
  return OneTimeKey{{ascii_secret.begin(), ascii_secret.end()}, digits, 30s, algorithm};
}

// RFC 6238, Appendix B.
TEST(OneTimeCodeTest, GivesTheRfcTestVectors) {
  const OneTimeKey sha1 = Key("12345678901234567890", CodeAlgorithm::kSha1);
  const OneTimeKey sha256 = Key("12345678901234567890123456789012", CodeAlgorithm::kSha256);
  const OneTimeKey sha512 =
      Key("1234567890123456789012345678901234567890123456789012345678901234", CodeAlgorithm::kSha512);
  struct Vector {
    std::int64_t time;
    const char *sha1, *sha256, *sha512;
  };
  const Vector vectors[] = {
      {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
  };
  for (const Vector& v : vectors) {
    // The clock's nanoseconds end in 2262: the last vector's step is given as a number.
    const std::int64_t step = v.time < 9'000'000'000 ? StepAt(sha1, At(v.time)) : v.time / 30;
    EXPECT_EQ(CodeOfStep(sha1, step), v.sha1) << v.time;
    EXPECT_EQ(CodeOfStep(sha256, step), v.sha256) << v.time;
    EXPECT_EQ(CodeOfStep(sha512, step), v.sha512) << v.time;
  }
}

// The previous, current and next step are accepted, older and later ones not; once a step is
// accepted neither it nor an earlier one is accepted again.
TEST(OneTimeCodeTest, AcceptsOneStepOfDriftEitherSideAndNoCodeTwice) {
  const OneTimeKey key = Key("12345678901234567890", CodeAlgorithm::kSha1, 6);
  const TimePoint now = At(1234567890);
  const std::int64_t step = StepAt(key, now);
  for (std::int64_t offset = -3; offset <= 3; ++offset) {
    const auto accepted = AcceptedStep(key, CodeOfStep(key, step + offset), now, std::nullopt);
    if (offset >= -1 && offset <= 1) {
      EXPECT_EQ(accepted, step + offset) << offset;
    } else {
      EXPECT_EQ(accepted, std::nullopt) << offset;
    }
  }
  EXPECT_EQ(AcceptedStep(key, CodeOfStep(key, step), now, step), std::nullopt) << "a code was accepted twice";
  EXPECT_EQ(AcceptedStep(key, CodeOfStep(key, step - 1), now, step), std::nullopt) << "an older code after a newer";
  EXPECT_EQ(AcceptedStep(key, CodeOfStep(key, step + 1), now, step), step + 1);
  for (const char* wrong : {"", "12345", "1234567", "abcdef", "000000"}) {
    if (CodeOfStep(key, step) == wrong) continue;
    EXPECT_EQ(AcceptedStep(key, wrong, now, std::nullopt), std::nullopt) << wrong;
  }
}

TEST(OneTimeCodeTest, ReadsBothFormsOfAKeyAndNamesWhatIsWrong) {
  // "12345678901234567890" in Base32.
  constexpr std::string_view kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  auto plain = ParseOneTimeKey("gezd gnbv gy3t qojq gezd gnbv gy3t qojq");
  ASSERT_OK(plain);
  EXPECT_EQ(std::string(plain->secret.begin(), plain->secret.end()), "12345678901234567890");
  EXPECT_EQ(plain->digits, 6);
  EXPECT_EQ(plain->period, 30s);
  EXPECT_EQ(plain->algorithm, CodeAlgorithm::kSha1);

  auto uri = ParseOneTimeKey(std::string("otpauth://totp/Z7%20demo:alice?secret=") + std::string(kSecret) +
                             "&issuer=Z7&algorithm=sha256&digits=8&period=60");
  ASSERT_OK(uri);
  EXPECT_EQ(uri->digits, 8);
  EXPECT_EQ(uri->period, 60s);
  EXPECT_EQ(uri->algorithm, CodeAlgorithm::kSha256);
  EXPECT_EQ(uri->secret, plain->secret);

  const struct {
    const char* text;
    const char* says;
  } refused[] = {
      {"", "empty"},
      {"not base32!", "not Base32"},
      {"otpauth://hotp/x?secret=GEZDGNBV", "not an otpauth://totp/"},
      {"otpauth://totp/x", "no parameters"},
      {"otpauth://totp/x?issuer=Z7", "no secret"},
      {"otpauth://totp/x?secret=GEZDGNBV&digits=5", "digits"},
      {"otpauth://totp/x?secret=GEZDGNBV&period=0", "period"},
      {"otpauth://totp/x?secret=GEZDGNBV&algorithm=MD5", "algorithm"},
      {"otpauth://totp/x?secret=GEZDGNBV&issuer=%G0", "percent"},
  };
  for (const auto& c : refused) {
    auto key = ParseOneTimeKey(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_NE(key.error().message().find(c.says), std::string::npos) << c.text << ": " << key.error().message();
  }
}

TEST(OneTimeCodeTest, TheEnrolmentUriReadsBackAsTheSameKey) {
  const OneTimeKey key{{0x01, 0xfe, 0x33, 0x80, 0x7f}, 8, 60s, CodeAlgorithm::kSha512};
  const std::string uri = EnrolmentUri(key, "Z7 demo", "alice@demo");
  EXPECT_EQ(
      uri,
      "otpauth://totp/Z7%20demo:alice%40demo?secret=AH7DHAD7&issuer=Z7%20demo&algorithm=SHA512&digits=8&period=60");
  auto back = ParseOneTimeKey(uri);
  ASSERT_OK(back);
  EXPECT_EQ(back->secret, key.secret);
  EXPECT_EQ(back->digits, 8);
  EXPECT_EQ(back->period, 60s);
  EXPECT_EQ(back->algorithm, CodeAlgorithm::kSha512);
  EXPECT_EQ(EnrolmentUri(OneTimeKey{{0x66}}, "Z7", "bob"), "otpauth://totp/Z7:bob?secret=MY&issuer=Z7");
}

}  // namespace
}  // namespace z7::crypto
