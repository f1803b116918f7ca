// Account names compare without regard to case, as the directory's names do.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "lib/user/platform/user_platform.h"

namespace z7::user::platform {

bool SameUsernameFolded(std::string_view a, std::string_view b) {
  const auto* a_bytes = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* b_bytes = reinterpret_cast<const std::uint8_t*>(b.data());
  const auto a_length = static_cast<int32_t>(a.size());
  const auto b_length = static_cast<int32_t>(b.size());
  int32_t i = 0, j = 0;
  while (i < a_length && j < b_length) {
    UChar32 ca, cb;
    U8_NEXT(a_bytes, i, a_length, ca);
    U8_NEXT(b_bytes, j, b_length, cb);
    // Bytes that are not UTF-8 match only themselves.
    if (ca < 0 || cb < 0) return a == b;
    if (u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == a_length && j == b_length;
}

}  // namespace z7::user::platform
