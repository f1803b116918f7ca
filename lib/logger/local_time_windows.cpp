// The Windows C library has no offset in its broken-down time: it is the local fields read as
// UTC, less the moment itself.
#include <time.h>

#include "lib/logger/local_time.h"

namespace z7::logger {

LocalTime ToLocalTime(std::time_t seconds) {
  LocalTime local;
  _tzset();
  localtime_s(&local.fields, &seconds);
  std::tm as_utc = local.fields;
  local.utc_offset_seconds = static_cast<long>(_mkgmtime(&as_utc) - seconds);
  local.zone = _tzname[local.fields.tm_isdst > 0 ? 1 : 0];
  return local;
}

}  // namespace z7::logger
