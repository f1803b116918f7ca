// The rules of names on both platforms: the same table gives the same answers through ICU
// (Linux) and through the system's own case mapping and normalisation (Windows).
#include "lib/user/platform/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace z7::user::platform {
namespace {

using namespace std::string_literals;

TEST(SameUsernameTest, FoldsCaseByUnicode) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases{
      {"Admin", "ADMIN", true},
      {"admin", "admin ", false},
      {"J\xC3\x96RG", "j\xC3\xB6rg", true},            // JÖRG / jörg
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1", true},  // ΣΑ / σα
      {"stra\xC3\x9F"
       "e",
       "strasse", false},  // simple folding keeps ß apart from ss
      {"bob", "bo", false},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xFF", true},
      {"\xCF\x82", "\xCE\xA3", true},          // final sigma / capital sigma
      {"\xC2\xB5", "\xCE\x9C", true},          // MICRO SIGN / capital mu
      {"\xE2\x84\xAA", "k", true},             // KELVIN SIGN / k
      {"\xC3\x85", "\xE2\x84\xAB", true},      // Å / ANGSTROM SIGN
      {"\xC7\x85", "\xC7\x86", true},          // titlecase dz / small dz
      {"\xE1\x8E\xA0", "\xEA\xAD\xB0", true},  // Cherokee A, capital and small
      {"\xC4\xB0", "i", false},                // dotted capital I folds to nothing else
      {"\xC4\xB1", "I", false},                // dotless small i neither
      {"\xC4\xB1", "i", false},
      {"\xC3\x9F", "\xE1\xBA\x9E", true},              // ß / capital sharp s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret long I, capital and small
      {"a\0b"s, "A\0B"s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameUsernameFolded(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(FoldUsername(c.a) == FoldUsername(c.b), c.same) << "folded " << c.a << " / " << c.b;
  }
}

// A name that only looks like a user's (it folds onto one under one rule of comparison and not
// under another) never reaches the directory; ordinary names of any script do.
TEST(SignInNameTest, RefusesNamesThatOnlyLookLikeAUsersName) {
  struct Case {
    std::string name;
    std::optional<std::string_view> problem;
  };
  const Case cases[] = {
      {"kate", std::nullopt},
      {"Kate.Smith-2", std::nullopt},
      {"J\xC3\xB6rg", std::nullopt},  // Jörg, precomposed
      {"stra\xC3\x9F"
       "e",
       std::nullopt},                              // ß stays itself
      {"\xCE\xA3\xCE\xB1\xCF\x82", std::nullopt},  // Σας
      {"\xE2\x84\xAA"
       "ate",
       "not in NFC"},  // KELVIN SIGN, then "ate"
      {"\xC5\xBF"
       "am",
       "not in NFKC (compatibility characters)"},  // LONG S, then "am"
      {"jo\xCC\x88rg", "not in NFC"},              // o and a combining diaeresis
      {"\xEF\xAC\x81"
       "na",
       "not in NFKC (compatibility characters)"},  // ﬁ ligature
      {"\xEF\xBD\x8B"
       "ate",
       "not in NFKC (compatibility characters)"},           // fullwidth k
      {"kate\xE2\x80\x8B", "control or format character"},  // zero-width space
      {"\xE2\x80\xAE"
       "etak",
       "control or format character"},  // right-to-left override
      {"kate\n", "control or format character"},
      {"kat\xFF", "not UTF-8"},
      {"\xED\xA0\x80", "not UTF-8"},  // a surrogate
      {"", "empty"},
      {std::string(kMaxSignInNameBytes + 1, 'a'), "too long"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SignInNameProblem(c.name), c.problem) << c.name;
  }
  EXPECT_EQ(SignInNameProblem(std::string(kMaxSignInNameBytes, 'a')), std::nullopt);
}

}  // namespace
}  // namespace z7::user::platform
