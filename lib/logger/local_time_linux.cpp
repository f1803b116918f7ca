/*
 * Takes the zone's offset and abbreviation from the extra fields localtime_r fills in.
 */
#include "lib/logger/local_time.h"

namespace z7::logger {

LocalTime ToLocalTime(std::time_t seconds) {
  LocalTime local;
  localtime_r(&seconds, &local.fields);
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  // Copied into a string because the pointer refers to storage owned by the C library.
  if (local.fields.tm_zone != nullptr) local.zone = local.fields.tm_zone;
  return local;
}

}  // namespace z7::logger
