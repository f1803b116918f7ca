// A moment in the local time zone, with the zone's offset from UTC and its abbreviation: what
// the log's time stamps and the banners print.
#pragma once

#include <ctime>
#include <string>

namespace z7::logger {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;  // east of UTC is positive
  std::string zone;             // "CET"; empty when the system has none
};

LocalTime ToLocalTime(std::time_t seconds);

}  // namespace z7::logger
