// Header-name characters, classified by Unicode general category through ICU.
#include "commonlib/headers/headers.h"

#include <unicode/uchar.h>

namespace z7::commonlib::headers {

bool IsValid(char32_t c) {
  if (c == U'-') return true;
  if (c > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace z7::commonlib::headers
