// Journal entries are encoded as the journal's native protocol reads them.
#include "lib/logger/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace z7::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(JournalTest, EntriesAreEncodedAsTheJournalReadsThem) {
  const auto here = std::source_location::current();
  const std::string where = "CODE_FILE=" + std::string(here.file_name()) +
                            "\nCODE_LINE=" + std::to_string(here.line()) + "\nCODE_FUNC=" + here.function_name() + "\n";
  EXPECT_EQ(EncodeJournalEntry(Level::kWarning, "Z7IdentityAgent", "lib_ipc", "pipe busy", here),
            "PRIORITY=4\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_ipc\nMESSAGE=pipe busy\n" + where);
  EXPECT_THAT(EncodeJournalEntry(Level::kFatal, "Z7IdentityAgent", "", "x", here),
              StartsWith("PRIORITY=2\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nMESSAGE=x\n"));
  // A value with a newline: its length, 64-bit little-endian, before it.
  EXPECT_THAT(EncodeJournalEntry(Level::kError, "a", "b", "two\nlines", here),
              HasSubstr(std::string(
                  "PRIORITY=3\nSYSLOG_IDENTIFIER=a\nCOMPONENT=b\nMESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n", 56)));
}

}  // namespace
}  // namespace z7::logger
