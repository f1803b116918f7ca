// Which names a sign-in takes to the directory at all. The agent matches names under Unicode
// simple case folding, a directory may compare them by ASCII letter case alone: a name built
// to fold onto somebody else's under one rule and not under the other is an attack, not a user.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "lib/user/platform/names.h"

namespace z7::user::platform {
namespace {

// ICU's own instance, made once for the process (none when ICU cannot make it). Made under the
// guard of a local static, so that every thread sees it whole.
const icu::Normalizer2* NormalizerOf(const icu::Normalizer2* (*instance)(UErrorCode&)) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = instance(status);
  return U_SUCCESS(status) ? normalizer : nullptr;
}

bool IsNormalized(const icu::Normalizer2* normalizer, const icu::UnicodeString& text) {
  if (normalizer == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool normalized = normalizer->isNormalized(text, status);
  return U_SUCCESS(status) && normalized;
}

}  // namespace

std::optional<std::string_view> SignInNameProblem(std::string_view name) {
  if (name.empty()) return "empty";
  if (name.size() > kMaxSignInNameBytes) return "too long";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return "not UTF-8";
    // Control and format characters (bidirectional overrides, zero-width joiners) show as
    // nothing or rearrange what is shown: no user types them into a name.
    const int8_t category = u_charType(c);
    if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR) return "control or format character";
  }
  static const icu::Normalizer2* const nfc = NormalizerOf(&icu::Normalizer2::getNFCInstance);
  static const icu::Normalizer2* const nfkc = NormalizerOf(&icu::Normalizer2::getNFKCInstance);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), length));
  // KELVIN SIGN folds to "k": only its canonical decomposition "K" is NFC.
  if (!IsNormalized(nfc, text)) return "not in NFC";
  // LATIN SMALL LETTER LONG S folds to "s" and has no canonical decomposition: only NFKC
  // turns it (and every other compatibility form of a letter) into the letter.
  if (!IsNormalized(nfkc, text)) return "not in NFKC (compatibility characters)";
  return std::nullopt;
}

}  // namespace z7::user::platform
