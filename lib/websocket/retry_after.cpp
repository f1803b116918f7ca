/*
 * Turns the text of a Retry-After value into a wait, and finds such a wait in a dial error.
 * ParseRetryAfter trims blanks, then tries a number of seconds and after that an HTTP date, whose
 * fields go through the same Number helper. RetryAfter does no parsing; it looks for a
 * PeerAskedToWait detail. No answer is nullopt, kept apart from a wait of zero.
 */
#include "lib/websocket/retry_after.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

namespace z7::websocket {
namespace {

std::optional<std::int64_t> Number(std::string_view text) {
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Refuses overflow, trailing text as in "120s", and negative numbers.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The preferred HTTP date form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<std::chrono::system_clock::time_point> HttpDate(std::string_view text) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first, which keeps the fixed positions within the text.
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  const auto day = Number(text.substr(5, 2));
  const auto year = Number(text.substr(12, 4));
  const auto hour = Number(text.substr(17, 2));
  const auto minute = Number(text.substr(20, 2));
  const auto second = Number(text.substr(23, 2));
  // Second 60 is let through for leap seconds; 08:49:60 becomes 08:50:00.
  if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days the month lacks: 31 Feb passes the checks above.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second);
}

}  // namespace

std::optional<std::chrono::seconds> RetryAfter(const base::Error& dial_failure) {
  const auto* asked = dial_failure.Detail<PeerAskedToWait>();
  if (asked == nullptr) return std::nullopt;
  return asked->wait;
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (const auto seconds = Number(value)) {
    // Past any wait a caller would grant; kept from overflowing the duration.
    return std::chrono::seconds(std::min<std::int64_t>(*seconds, std::int64_t{1} << 40));
  }
  const auto date = HttpDate(value);
  if (!date) return std::nullopt;
  // Rounded up, so that the wait never ends before the date: 29.2 s give 30 s.
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(*date - now));
}

}  // namespace z7::websocket
