// Test support: names that only look like a user's. Each folds onto an ASCII name under Unicode
// simple case folding, which a directory comparing names by ASCII letter case does not do.
#pragma once

#include <string>

namespace z7::testing {

// KELVIN SIGN (U+212A), then "ate": folds to "kate"; not in NFC.
inline const std::string kKelvinSignKate =
    "\xE2\x84\xAA"
    "ate";
// LATIN SMALL LETTER LONG S (U+017F), then "am": folds to "sam"; in NFC, not in NFKC.
inline const std::string kLongSSam =
    "\xC5\xBF"
    "am";

}  // namespace z7::testing
