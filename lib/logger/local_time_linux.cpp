#include "lib/logger/local_time.h"

#include <time.h>

namespace z7::logger {

LocalTime ToLocalTime(std::time_t seconds) {
  // The time zone is read once, under the guard of a local static, before any thread formats a
  // time: localtime_r reads it again, but finds it set up by then.
  static const bool zone_read = (tzset(), true);
  (void)zone_read;
  LocalTime local;
  localtime_r(&seconds, &local.fields);
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  if (local.fields.tm_zone != nullptr) local.zone = local.fields.tm_zone;
  return local;
}

}  // namespace z7::logger
