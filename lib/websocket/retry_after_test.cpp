/*
 * Checks the parser against a fixed `now`, so the expected waits are exact: a date 30 seconds
 * after kDate gives 30s, and one a day before it gives 0s. The last test covers the way a wait
 * travels inside an error.
 */
#include "lib/websocket/retry_after.h"

#include <gtest/gtest.h>

namespace z7::websocket {
namespace {

using namespace std::chrono_literals;

// 06 Nov 1994 08:49:37 UTC.
const std::chrono::system_clock::time_point kDate{std::chrono::seconds(784111777)};

struct RetryAfterCase {
  const char* value;
  std::optional<std::chrono::seconds> want;
};

TEST(RetryAfterTest, ReadsSecondsAndHttpDatesAndNothingElse) {
  const RetryAfterCase cases[] = {
      {"120", 120s},
      {" 7\t", 7s},
      {"0", 0s},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 0s},
      {"Sat, 05 Nov 1994 08:49:37 GMT", 0s},  // already past
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"120s", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
  };
  for (const RetryAfterCase& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kDate), c.want) << "'" << c.value << "'";
}

TEST(RetryAfterTest, AHugeNumberOfSecondsDoesNotOverflow) {
  // The largest 64-bit signed value: it still parses as a number and is then capped at 2^40
  // seconds.
  const auto wait = ParseRetryAfter("9223372036854775807", kDate);
  ASSERT_TRUE(wait.has_value());
  EXPECT_GT(*wait, std::chrono::hours(24 * 365));
}

TEST(RetryAfterTest, TheWaitTravelsWithTheDialsError) {
  const base::Error refused = base::Error::WithDetail("503", PeerAskedToWait{90s});
  // The refusal is wrapped in a second error, and its detail must still be found.
  EXPECT_EQ(RetryAfter(base::Errorf("dial wss://cloud.test ({})", refused)), 90s);
  EXPECT_EQ(RetryAfter(base::Error("dial tcp: connection refused")), std::nullopt);
}

}  // namespace
}  // namespace z7::websocket
