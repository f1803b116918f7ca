// Account names compare without regard to case, as the directory's names do.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "lib/user/platform/names.h"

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

std::string FoldUsername(std::string_view name) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  std::string folded;
  folded.reserve(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // A name that is not UTF-8 is its own key; the NUL in front keeps it apart from every name
    // that is (no account name holds a NUL).
    if (c < 0) return std::string(1, '\0') + std::string(name);
    char encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    folded.append(encoded, static_cast<std::size_t>(size));
  }
  return folded;
}

}  // namespace z7::user::platform
