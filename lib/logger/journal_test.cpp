// Warnings and errors reach the journal socket as native-protocol datagrams with their
// component; less severe entries do not.
#include "lib/logger/journal.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logger/logger.h"
#include "test/support/temp_root.h"

namespace z7::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(JournalTest, EntriesAreEncodedAsTheJournalReadsThem) {
  const auto here = std::source_location::current();
  const std::string where = "CODE_FILE=" + std::string(here.file_name()) + "\nCODE_LINE=" + std::to_string(here.line()) +
                            "\nCODE_FUNC=" + here.function_name() + "\n";
  EXPECT_EQ(EncodeJournalEntry(Level::kWarning, "Z7IdentityAgent", "lib_ipc", "pipe busy", here),
            "PRIORITY=4\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_ipc\nMESSAGE=pipe busy\n" + where);
  EXPECT_THAT(EncodeJournalEntry(Level::kFatal, "Z7IdentityAgent", "", "x", here),
              StartsWith("PRIORITY=2\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nMESSAGE=x\n"));
  // A value with a newline: its length, 64-bit little-endian, before it.
  EXPECT_THAT(EncodeJournalEntry(Level::kError, "a", "b", "two\nlines", here),
              HasSubstr(std::string("PRIORITY=3\nSYSLOG_IDENTIFIER=a\nCOMPONENT=b\nMESSAGE\n\x09\0\0\0\0\0\0\0two\nlines\n", 56)));
}

TEST(JournalTest, WarningsAndErrorsOfAComponentReachTheSocket) {
  testing::TempRoot root;
  const std::string path = root.Path("journal.socket");
  const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval limit{5, 0};
  ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  Logger& log = NewWithPath("lib_journal_test", "");
  log.Warn("before forwarding");  // not sent: forwarding is off
  ForwardToJournal(path, "Z7IdentityAgent");
  log.Info("only in service.log");
  log.Warn("disk {} almost full", "/var");
  log.Error("cannot write {}", "k2");

  auto receive = [&] {
    char buffer[4096];
    const ssize_t n = ::recv(journal, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, n) : std::string();
  };
  const std::string warning = receive();
  EXPECT_THAT(warning, StartsWith("PRIORITY=4\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_journal_test\n"
                                  "MESSAGE=disk /var almost full\n"));
  EXPECT_THAT(receive(), StartsWith("PRIORITY=3\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_journal_test\n"
                                    "MESSAGE=cannot write k2\n"));
  ::close(journal);
}

}  // namespace
}  // namespace z7::logger
