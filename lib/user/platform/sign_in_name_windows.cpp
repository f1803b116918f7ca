// Which names a sign-in takes to the directory at all (see names.h), with the system's own
// normalisation (IsNormalizedString). Windows tells no character's general category: the
// control characters are C0, DEL and C1, and the format characters (Cf) are listed below.
#include <windows.h>

#include <algorithm>
#include <iterator>

#include "lib/base/strings.h"
#include "lib/user/platform/names.h"

namespace z7::user::platform {
namespace {

struct Range {
  char32_t first, last;
};

// Unicode 15's format characters (general category Cf): bidirectional marks and overrides,
// zero-width characters, invisible operators, the byte order mark, tags and the like.
constexpr Range kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsControlOrFormat(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  const auto* after = std::upper_bound(std::begin(kFormatCharacters), std::end(kFormatCharacters), c,
                                       [](char32_t value, const Range& range) { return value < range.first; });
  return after != std::begin(kFormatCharacters) && c <= std::prev(after)->last;
}

bool IsNormalized(NORM_FORM form, const std::u16string& text) {
  return ::IsNormalizedString(form, reinterpret_cast<LPCWSTR>(text.data()), static_cast<int>(text.size())) != FALSE;
}

}  // namespace

std::optional<std::string_view> SignInNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxSignInNameBytes) return "too long";
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const size_t length = base::DecodeUtf8(name, i, c);
    if (length == 0) return "not UTF-8";
    // Control and format characters (bidirectional overrides, zero-width joiners) show as
    // nothing or rearrange what is shown: no user types them into a name.
    if (IsControlOrFormat(c)) return "control or format character";
    i += length;
  }
  const std::u16string text = base::Utf8ToUtf16(name);
  // KELVIN SIGN folds to "k": only its canonical decomposition "K" is NFC.
  if (!IsNormalized(NormalizationC, text)) return "not in NFC";
  // LATIN SMALL LETTER LONG S folds to "s" and has no canonical decomposition: only NFKC
  // turns it (and every other compatibility form of a letter) into the letter.
  if (!IsNormalized(NormalizationKC, text)) return "not in NFKC (compatibility characters)";
  return std::nullopt;
}

}  // namespace z7::user::platform
