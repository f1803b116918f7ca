// Header-name characters on Windows, which tells no general category: a letter is C1_ALPHA of
// GetStringTypeW, a number C1_DIGIT, or one of the letter-like numbers (Roman numerals,
// superscripts and fractions) that Unicode counts as numbers and Windows as neither. Characters
// beyond the Basic Multilingual Plane, where GetStringTypeW sees only surrogates, are not valid.
#include <windows.h>

#include "commonlib/headers/headers.h"

namespace z7::commonlib::headers {
namespace {

// Numbers (general categories Nl and No) of the Basic Multilingual Plane that C1_DIGIT leaves
// out, as far as the header names of the Latin, Greek and Cyrillic world reach.
bool IsOtherNumber(char32_t c) {
  return c == 0x00B2 || c == 0x00B3 || c == 0x00B9 || (c >= 0x00BC && c <= 0x00BE) || (c >= 0x2070 && c <= 0x2079) ||
         (c >= 0x2080 && c <= 0x2089) || (c >= 0x2150 && c <= 0x2189) || (c >= 0x2460 && c <= 0x249B) ||
         (c >= 0x24EA && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793);
}

}  // namespace

bool IsValid(char32_t c) {
  if (c == U'-') return true;
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  const wchar_t unit = static_cast<wchar_t>(c);
  WORD type = 0;
  if (!::GetStringTypeW(CT_CTYPE1, &unit, 1, &type)) return false;
  return (type & (C1_ALPHA | C1_DIGIT)) != 0 || IsOtherNumber(c);
}

}  // namespace z7::commonlib::headers
