// Warnings and errors reach the journal socket as native-protocol datagrams with their
// component; less severe entries do not.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logger/journal.h"
#include "lib/logger/logger.h"
#include "test/support/temp_root.h"

namespace z7::logger {
namespace {

using ::testing::StartsWith;

// The test plays the journal: it binds a datagram socket in a temporary directory and reads back
// what the logger sends.
TEST(JournalTest, WarningsAndErrorsOfAComponentReachTheSocket) {
  testing::TempRoot root;
  const std::string path = root.Path("journal.socket");
  const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // Binding creates the socket file, which must exist before ForwardToJournal checks the path.
  ASSERT_EQ(::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A missing datagram makes recv give up after five seconds instead of hanging the test.
  const timeval limit{5, 0};
  ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  Logger& log = NewWithPath("lib_journal_test", "");
  ForwardToJournal(root.Path("no-journal.socket"), "Z7IdentityAgent");  // off, whatever ran before
  log.Warn("before forwarding");                                        // not sent
  ForwardToJournal(path, "Z7IdentityAgent");
  log.Info("only in service.log");
  log.Warn("disk {} almost full", "/var");
  log.Error("cannot write {}", "k2");

  // Each recv takes one whole datagram, so one call is one entry. A timeout gives an empty string,
  // which fails the prefix checks.
  auto receive = [&] {
    char buffer[4096];
    const ssize_t n = ::recv(journal, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, n) : std::string();
  };
  // Datagrams arrive in order, so finding the disk warning first proves that neither the earlier
  // warning nor the info entry was sent. Only the start is compared, because the CODE_ fields
  // depend on the source position.
  const std::string warning = receive();
  EXPECT_THAT(warning, StartsWith("PRIORITY=4\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_journal_test\n"
                                  "MESSAGE=disk /var almost full\n"));
  EXPECT_THAT(receive(), StartsWith("PRIORITY=3\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_journal_test\n"
                                    "MESSAGE=cannot write k2\n"));
  ::close(journal);
}

}  // namespace
}  // namespace z7::logger
