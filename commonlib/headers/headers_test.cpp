/*
 * Runs a table of single characters through the header-name check and compares each verdict with
 * the expected one. The rows reach beyond ASCII to pin that letters and numbers are judged by
 * Unicode category, and the last row lies one past the highest code point, 0x10FFFF.
 */
#include <gtest/gtest.h>

#include "commonlib/headers/headers.h"

namespace z7::commonlib::headers {
namespace {

TEST(HeaderNameCharacter, LettersNumbersAndDashOnly) {
  struct Case {
    char32_t c;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {U'a', true, "ASCII letter"},
      {U'Z', true, "upper-case letter"},
      {U'7', true, "digit"},
      {U'-', true, "dash"},
      {U'é', true, "Latin letter"},
      {U'Ж', true, "Cyrillic letter"},
      {U'漢', true, "CJK ideograph"},
      {U'٣', true, "Arabic-Indic digit"},
      {U'²', true, "superscript number"},
      {U'Ⅻ', true, "Roman numeral"},
      {U'_', false, "underscore"},
      {U' ', false, "blank"},
      {U',', false, "comma"},
      {U'(', false, "parenthesis"},
      {U'.', false, "dot"},
      {U'\t', false, "tab"},
      {U'😀', false, "emoji"},
      {0x110000, false, "beyond Unicode"},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid(c.c), c.valid) << c.what;
}

}  // namespace
}  // namespace z7::commonlib::headers
