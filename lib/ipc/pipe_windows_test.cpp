// The sign-in pipe on the system the tests run on (wine's in the Windows stage): the client is
// this test program. Wine enforces no pipe ACL and gives every client the same identity, so the
// access rules run against injected identities; the system's own identity is checked for what
// wine does tell (the client's process).
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <aclapi.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/win32.h"
#include "lib/ipc/pipe_windows.h"
#include "test/support/result_assertions.h"

namespace z7::ipc {
namespace {

using namespace std::chrono_literals;

// A pipe name of this test program's own.
std::string UniquePipeName() {
  static std::atomic<int> next{0};
  return "\\\\.\\pipe\\velmz7ia-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(next++);
}

class FixedIdentity : public PeerIdentity {
 public:
  explicit FixedIdentity(base::Result<PipePeer> peer) : peer_(std::move(peer)) {}
  base::Result<PipePeer> Of(HANDLE) const override {
    ++asked_;
    return peer_;
  }
  int asked() const { return asked_.load(); }

 private:
  base::Result<PipePeer> peer_;
  mutable std::atomic<int> asked_{0};
};

const FixedIdentity kAdministrator(PipePeer{.process_id = 7, .is_system = false, .is_administrator = true});
const FixedIdentity kSystem(PipePeer{.process_id = 4, .is_system = true, .is_administrator = false});

std::string ReadSome(Connection& conn) {
  char buffer[64];
  auto n = conn.Read(buffer);
  if (!n) return "error: " + n.error().message();
  return std::string(buffer, *n);
}

class PipeTest : public ::testing::Test {
 protected:
  const std::string name_ = UniquePipeName();
};

TEST_F(PipeTest, ServesBothWaysAndCloseEndsTheListener) {
  auto listener = ListenOnPipe(name_, kAdministrator);
  ASSERT_OK(listener);
  auto client = Dial(name_);
  ASSERT_OK(client);
  auto accepted = (*listener)->Accept();
  ASSERT_OK(accepted);
  ASSERT_OK((*client)->Write("ping"));
  EXPECT_EQ(ReadSome(**accepted), "ping");
  const std::string large(100'000, 'x');  // far past the pipe's buffer
  std::thread writer([&] { EXPECT_OK((*accepted)->Write(large)); });
  std::string received;
  while (received.size() < large.size()) received += ReadSome(**client);
  writer.join();
  EXPECT_EQ(received, large);

  ASSERT_OK((*listener)->Close());
  auto after = (*listener)->Accept();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrListenerClosed()));
  accepted->reset();
  EXPECT_FALSE(Dial(name_).has_value()) << "no instance is left to connect to";
}

TEST_F(PipeTest, OneListenerPerName) {
  auto first = ListenOnPipe(name_, kAdministrator);
  ASSERT_OK(first);
  auto second = ListenOnPipe(name_, kAdministrator);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another instance is listening on " + name_);
  // The first still serves.
  auto client = Dial(name_);
  ASSERT_OK(client);
  EXPECT_OK((*first)->Accept());
  // Once it is gone the name is free again.
  (*first)->Close();
  first->reset();
  EXPECT_OK(ListenOnPipe(name_, kAdministrator));
}

TEST_F(PipeTest, OnlySystemAndAdministratorsAreServed) {
  struct Case {
    const char* who;
    base::Result<PipePeer> peer;
    bool served;
  } cases[] = {
      {"SYSTEM", PipePeer{.process_id = 4, .is_system = true, .is_administrator = false}, true},
      {"an administrator", PipePeer{.process_id = 9, .is_system = false, .is_administrator = true}, true},
      {"a user", PipePeer{.process_id = 9, .is_system = false, .is_administrator = false}, false},
      {"a client nobody can name", base::Unexpected(base::Error("no token")), false},
  };
  for (auto& c : cases) {
    const FixedIdentity identity(c.peer);
    const std::string name = UniquePipeName();
    auto listener = ListenOnPipe(name, identity);
    ASSERT_OK(listener);
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] {
      auto conn = (*listener)->Accept();
      accepted = conn.has_value();
      if (conn) {
        EXPECT_OK((*conn)->Write("served"));
      }
    });
    auto client = Dial(name);
    ASSERT_OK(client) << c.who;
    // A refused client finds its pipe closed; a served one gets its answer.
    EXPECT_EQ(ReadSome(**client), c.served ? "served" : "") << c.who;
    // A refused client does not end the Accept, which waits for the next one until Close.
    if (!c.served) (*listener)->Close();
    acceptor.join();
    EXPECT_EQ(accepted.load(), c.served) << c.who;
    EXPECT_EQ(identity.asked(), 1) << c.who;
  }
}

TEST_F(PipeTest, CloseWakesAPendingAccept) {
  auto listener = ListenOnPipe(name_, kSystem);
  ASSERT_OK(listener);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*listener)->Close();
  });
  auto accepted = (*listener)->Accept();
  closer.join();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_TRUE(accepted.error().Is(ErrListenerClosed()));
}

TEST_F(PipeTest, ReadsEndAtTheDeadlineAtShutdownAndAtTheClientsHangUp) {
  auto listener = ListenOnPipe(name_, kAdministrator);
  ASSERT_OK(listener);
  auto client = Dial(name_);
  ASSERT_OK(client);
  auto accepted = (*listener)->Accept();
  ASSERT_OK(accepted);
  AcceptedConnection& server = **accepted;

  server.SetReadDeadline(base::Deadline::In(100ms));
  char buffer[8];
  auto late = server.Read(buffer);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(ErrReadDeadline()));
  // Out of step from then on, even with data and no deadline.
  ASSERT_OK((*client)->Write("late"));
  server.SetReadDeadline(base::Deadline::Never());
  EXPECT_FALSE(server.Read(buffer).has_value());

  auto second = Dial(name_);
  ASSERT_OK(second);
  auto other = (*listener)->Accept();
  ASSERT_OK(other);
  std::thread shutdown([&] {
    std::this_thread::sleep_for(50ms);
    (*other)->ShutdownRead();
  });
  EXPECT_EQ((*other)->Read(buffer), 0u);
  shutdown.join();

  // The hang-up is seen while nobody reads.
  EXPECT_FALSE((*other)->HungUp().Fired());
  second->reset();
  EXPECT_TRUE((*other)->HungUp().WaitFor(5s));
}

TEST_F(PipeTest, ServesManyClientsAtOnce) {
  auto listener = ListenOnPipe(name_, kAdministrator);
  ASSERT_OK(listener);
  constexpr int kClients = 8;
  std::vector<std::unique_ptr<Connection>> clients;
  std::vector<std::unique_ptr<AcceptedConnection>> served;
  for (int i = 0; i < kClients; ++i) {
    auto client = Dial(name_);
    ASSERT_OK(client);
    clients.push_back(std::move(*client));
    auto accepted = (*listener)->Accept();
    ASSERT_OK(accepted);
    served.push_back(std::move(*accepted));
  }
  for (int i = 0; i < kClients; ++i) ASSERT_OK(clients[i]->Write(std::to_string(i)));
  for (int i = kClients - 1; i >= 0; --i) EXPECT_EQ(ReadSome(*served[i]), std::to_string(i));
}

// What wine tells of a client: its process. Its token is the same for every peer there.
TEST_F(PipeTest, TheSystemNamesTheClientsProcess) {
  struct Seen : PeerIdentity {
    base::Result<PipePeer> Of(HANDLE pipe) const override {
      peer = SystemPeerIdentity().Of(pipe);
      return PipePeer{.process_id = 0, .is_system = true, .is_administrator = false};
    }
    mutable base::Result<PipePeer> peer = base::Unexpected(base::Error("not asked"));
  } seen;
  auto listener = ListenOnPipe(name_, seen);
  ASSERT_OK(listener);
  auto client = Dial(name_);
  ASSERT_OK(client);
  ASSERT_OK((*listener)->Accept());
  ASSERT_OK(seen.peer);
  EXPECT_EQ(seen.peer->process_id, ::GetCurrentProcessId());
}

// The descriptor the pipe is made with lets in SYSTEM and the Administrators and nobody else.
TEST(PipeSecurity, OnlySystemAndAdministrators) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1, &descriptor, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  std::vector<WELL_KNOWN_SID_TYPE> allowed;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    for (auto type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
      if (::IsWellKnownSid(sid, type)) allowed.push_back(type);
    }
  }
  ::LocalFree(descriptor);
  EXPECT_EQ(dacl->AceCount, 2u);
  EXPECT_EQ(allowed, (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}));
}

}  // namespace
}  // namespace z7::ipc
