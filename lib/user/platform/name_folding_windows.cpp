// Account names compare without regard to case, as the directory's do. Windows has no case
// folding call of its own, and its lower-case mapping (LCMapStringEx) leaves out every mapping
// that is not one-to-one both ways: a character's key is its simple case folding where that
// differs from such a mapping (the table below, from Unicode's CaseFolding.txt), and otherwise
// the system's lower case. The Turkish dotted capital I keeps itself, as simple folding does.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "lib/base/strings.h"
#include "lib/base/win32.h"
#include "lib/user/platform/names.h"

namespace z7::user::platform {
namespace {

constexpr wchar_t kCapitalIWithDot = 0x0130;

struct Folding {
  wchar_t from, to;
};

// The simple foldings of Unicode 15 that no one-to-one lower-case mapping gives: symbols and
// title-case letters that fold onto a letter with a lower-case pair of its own.
constexpr Folding kFoldings[] = {
    {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x01C5, 0x01C6}, {0x01C8, 0x01C9}, {0x01CB, 0x01CC}, {0x01F2, 0x01F3},
    {0x0345, 0x03B9}, {0x03C2, 0x03C3}, {0x03D0, 0x03B2}, {0x03D1, 0x03B8}, {0x03D5, 0x03C6}, {0x03D6, 0x03C0},
    {0x03F0, 0x03BA}, {0x03F1, 0x03C1}, {0x03F4, 0x03B8}, {0x03F5, 0x03B5}, {0x1C80, 0x0432}, {0x1C81, 0x0434},
    {0x1C82, 0x043E}, {0x1C83, 0x0441}, {0x1C84, 0x0442}, {0x1C85, 0x0442}, {0x1C86, 0x044A}, {0x1C87, 0x0463},
    {0x1C88, 0xA64B}, {0x1E9B, 0x1E61}, {0x1E9E, 0x00DF}, {0x1F88, 0x1F80}, {0x1F89, 0x1F81}, {0x1F8A, 0x1F82},
    {0x1F8B, 0x1F83}, {0x1F8C, 0x1F84}, {0x1F8D, 0x1F85}, {0x1F8E, 0x1F86}, {0x1F8F, 0x1F87}, {0x1F98, 0x1F90},
    {0x1F99, 0x1F91}, {0x1F9A, 0x1F92}, {0x1F9B, 0x1F93}, {0x1F9C, 0x1F94}, {0x1F9D, 0x1F95}, {0x1F9E, 0x1F96},
    {0x1F9F, 0x1F97}, {0x1FA8, 0x1FA0}, {0x1FA9, 0x1FA1}, {0x1FAA, 0x1FA2}, {0x1FAB, 0x1FA3}, {0x1FAC, 0x1FA4},
    {0x1FAD, 0x1FA5}, {0x1FAE, 0x1FA6}, {0x1FAF, 0x1FA7}, {0x1FBC, 0x1FB3}, {0x1FBE, 0x03B9}, {0x1FCC, 0x1FC3},
    {0x1FFC, 0x1FF3}, {0x2126, 0x03C9}, {0x212A, 0x006B}, {0x212B, 0x00E5},
};

wchar_t Folded(wchar_t c) {
  const auto* found = std::lower_bound(std::begin(kFoldings), std::end(kFoldings), c,
                                       [](const Folding& folding, wchar_t value) { return folding.from < value; });
  return found != std::end(kFoldings) && found->from == c ? found->to : c;
}

// The system's lower case of UTF-16 text; its simple mappings keep the length.
std::wstring Lowered(const std::wstring& text) {
  if (text.empty()) return text;
  std::wstring lowered(text.size(), L'\0');
  const int length = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), static_cast<int>(text.size()),
                                     lowered.data(), static_cast<int>(lowered.size()), nullptr, nullptr, 0);
  if (length != static_cast<int>(text.size())) return text;  // never for the simple mappings
  return lowered;
}

bool IsUtf8(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    char32_t c = 0;
    const size_t length = base::DecodeUtf8(name, i, c);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string FoldUsername(std::string_view name) {
  // A name that is not UTF-8 is its own key; the NUL in front keeps it apart from every name
  // that is (no account name holds a NUL).
  if (!IsUtf8(name)) return std::string(1, '\0') + std::string(name);
  std::wstring wide = base::ToWide(name);
  std::transform(wide.begin(), wide.end(), wide.begin(), Folded);
  std::wstring key = Lowered(wide);
  for (size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] == kCapitalIWithDot) key[i] = kCapitalIWithDot;
  }
  return base::ToUtf8(key);
}

bool SameUsernameFolded(std::string_view a, std::string_view b) {
  // Bytes that are not UTF-8 match only themselves.
  if (!IsUtf8(a) || !IsUtf8(b)) return a == b;
  return FoldUsername(a) == FoldUsername(b);
}

}  // namespace z7::user::platform
