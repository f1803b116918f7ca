// The Windows C library has no offset in its broken-down time: it is the local fields read as
// UTC, less the moment itself. The zone's abbreviation comes from TZ when that is set ("CET-1",
// "EST5EDT"), read as the C library reads it (wine's copy cuts it to two letters); otherwise
// it is made of the capitals of the system zone's name ("Greenwich Standard Time" gives "GST").
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "lib/logger/local_time.h"

namespace z7::logger {
namespace {

// The standard or the daylight-saving name of a TZ value: the letters before and after its
// offset.
std::string ZoneNameFromTz(std::string_view tz, bool daylight) {
  auto letters = [&tz] {
    size_t n = 0;
    while (n < tz.size() && std::isalpha(static_cast<unsigned char>(tz[n]))) ++n;
    std::string name(tz.substr(0, n));
    tz.remove_prefix(n);
    return name;
  };
  std::string standard = letters();
  while (!tz.empty() && !std::isalpha(static_cast<unsigned char>(tz.front()))) tz.remove_prefix(1);
  std::string summer = letters();
  return daylight && !summer.empty() ? summer : standard;
}

std::string Capitals(std::string_view name) {
  std::string capitals;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) capitals.push_back(c);
  }
  return capitals;
}

}  // namespace

LocalTime ToLocalTime(std::time_t seconds) {
  LocalTime local;
  _tzset();
  localtime_s(&local.fields, &seconds);
  std::tm as_utc = local.fields;
  local.utc_offset_seconds = static_cast<long>(_mkgmtime(&as_utc) - seconds);
  const bool daylight = local.fields.tm_isdst > 0;
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    local.zone = ZoneNameFromTz(tz, daylight);
  } else {
    local.zone = Capitals(_tzname[daylight ? 1 : 0]);
  }
  return local;
}

}  // namespace z7::logger
