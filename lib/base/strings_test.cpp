/*
 * Checks the text helpers at their edges: bytes outside ASCII, texts of unequal length, input of
 * nothing but white space, and malformed UTF-8.
 */
#include "lib/base/strings.h"

#include <gtest/gtest.h>

namespace z7::base {
namespace {

TEST(StringsTest, AsciiCaseFoldingTouchesAsciiLettersOnly) {
  EXPECT_EQ(ToLowerAscii("HTTPS://Host-1/\xC3\x84"), "https://host-1/\xC3\x84");
  EXPECT_TRUE(EqualFoldAscii("{28e79b50-D04D}", "{28E79B50-d04d}"));
  EXPECT_FALSE(EqualFoldAscii("\xC3\x84", "\xC3\xA4"));  // Ä and ä are not ASCII
  EXPECT_FALSE(EqualFoldAscii("abc", "abcd"));
  EXPECT_TRUE(StartsWithFoldAscii("HTTPS://host", "https://"));
  EXPECT_FALSE(StartsWithFoldAscii("http", "https://"));
}

TEST(StringsTest, TrimSpaceRemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  line 7\r\n"), "line 7");
  EXPECT_EQ(TrimSpace("\t\v\f"), "");
  EXPECT_EQ(TrimSpace("in side"), "in side");
}

TEST(StringsTest, Utf8DecodesToUtf16AndReplacesInvalidBytes) {
  EXPECT_EQ(Utf8ToUtf16("PC-7"), u"PC-7");
  EXPECT_EQ(Utf8ToUtf16("B\xc3\xbc"
                        "ro"),
            u"B\u00fcro");
  EXPECT_EQ(Utf8ToUtf16("\xf0\x9f\x98\x80"), u"\U0001F600");  // a surrogate pair
  // The literal is split because `b` would otherwise be read as another hex digit of the escape.
  // C0 is refused as a lead and AF then on its own, hence two replacements.
  EXPECT_EQ(Utf8ToUtf16("a\xff"
                        "b\xc0\xaf"),
            u"a\uFFFDb\uFFFD\uFFFD");                   // overlong form refused
  // E2 asks for three bytes and finds two; 82 cannot lead a sequence either.
  EXPECT_EQ(Utf8ToUtf16("\xe2\x82"), u"\uFFFD\uFFFD");  // cut short
}

}  // namespace
}  // namespace z7::base
