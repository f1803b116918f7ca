// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>

namespace z7::base {

// The text without leading and trailing ASCII white space (carriage returns included).
constexpr std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// ASCII letters in lower case; every other byte as it is.
std::string ToLowerAscii(std::string_view text);
// Whether the texts are equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Whether `text` begins with `prefix`, ASCII letters compared without regard to case.
bool StartsWithFoldAscii(std::string_view text, std::string_view prefix);

// Length of the valid UTF-8 sequence starting at text[i], with its code point; 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view text, size_t i, char32_t& code_point);

// UTF-16 form of UTF-8 text; invalid bytes become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace z7::base
