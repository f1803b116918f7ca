/*
 * Checks Listen, Accept, Close and Dial against real Unix socket files in a temporary folder. Each
 * test makes its own listener at the fixture's path, then looks at both the returned results and
 * the file left on disk. Client and server mostly share one thread, which works because the kernel
 * completes a connect from the listen backlog before Accept runs.
 */
#include "lib/ipc/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/temp_root.h"

namespace z7::ipc {
namespace {

class SocketTest : public ::testing::Test {
 protected:
  z7::testing::TempRoot root_;
  // Initialised from root_, so it must stay declared after it.
  const std::string path_ = root_.Path("run/velmz7ia-service.sock");
};

TEST_F(SocketTest, ListensOnAPrivateSocketFileAndRemovesItOnClose) {
  auto listener = Listen(path_);
  ASSERT_OK(listener);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = Dial(path_);
  ASSERT_OK(client);
  auto accepted = (*listener)->Accept();
  ASSERT_OK(accepted);
  ASSERT_OK((*client)->Write("ping"));
  char buffer[8];
  EXPECT_EQ((*accepted)->Read(buffer), 4u);

  ASSERT_OK((*listener)->Close());
  EXPECT_FALSE(z7::testing::Exists(path_));
  auto after = (*listener)->Accept();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrListenerClosed()));
}

TEST_F(SocketTest, SecondInstanceIsRefusedWhileTheFirstAnswers) {
  auto first = Listen(path_);
  ASSERT_OK(first);
  // The first listener's backlog answers the probe connect in ClaimPath though nobody calls
  // Accept, so this fails before anything is unlinked.
  auto second = Listen(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another instance is listening on " + path_);
  EXPECT_OK(Dial(path_));  // the first one still owns the file
}

TEST_F(SocketTest, StaleSocketFileIsReplacedAndOtherFilesAreNot) {
  {  // a socket file left by an instance that died without removing it
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file but no folder, so run/ has to exist first.
    root_.Write("run/placeholder", "");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    // Bound but never listened on: once fd is closed the file stays, and a connect gets
    // ECONNREFUSED, which ClaimPath takes as stale.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto listener = Listen(path_);
  ASSERT_OK(listener);
  EXPECT_OK(Dial(path_));
  ASSERT_OK((*listener)->Close());

  root_.Write("run/velmz7ia-service.sock", "not a socket");
  auto refused = Listen(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), path_ + " exists and is not a socket");
}

// Close from another thread wakes an Accept that is waiting.
TEST_F(SocketTest, CloseWakesAPendingAccept) {
  auto listener = Listen(path_);
  ASSERT_OK(listener);
  std::thread closer([&] { (void)(*listener)->Close(); });
  // Passes in either order: a Close that ran first is seen in closed_, a later one wakes the poll
  // through the eventfd.
  auto accepted = (*listener)->Accept();
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  closer.join();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(accepted.error().Is(ErrListenerClosed()));
}

}  // namespace
}  // namespace z7::ipc
