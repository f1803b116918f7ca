// The agent executable under faults: killed outright while it writes its stores or uploads
// activities, a full file system under its log and its stores, and a thousand sign-in
// clients at once. Each runs under its own system root against the test cloud.
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/crypto/protector.h"
#include "lib/db/activity_db.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/ipc/server.h"
#include "lib/ipc/string_ipc.h"
#include "test/support/ipc_client.h"
#include "lib/protocol/json_codec.h"
#include "lib/protocol/messages.h"
#include "test/agent_with_cloud_test.h"
#include "test/support/fault_fixture.h"
#include "test/support/system_root_of.h"
#include "test/support/user_reply.h"
#include "tools/signin/client/agent_client.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ReadFile;

constexpr int kUsers = 10000;

// A "user" reply of `kUsers` users with salts and verifiers of real size.
std::string UserReply() { return protocol::Dump(testing::DirectoryReply(kUsers)); }

// Waits (inotify, no polling) until a file named `name` is created in `folder`.
bool WaitForCreation(const std::string& folder, const std::string& name, std::chrono::milliseconds timeout) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, folder.c_str(), IN_CREATE) < 0) return false;
  bool seen = false;
  const auto deadline = Clock::now() + timeout;
  while (!seen && Clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && name == event->name) seen = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return seen;
}

// Copies a store with its journal, as they were, so that opening the copy rolls back there.
std::string SnapshotStore(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(from, to);
  if (std::filesystem::exists(from + "-journal")) std::filesystem::copy_file(from + "-journal", to + "-journal");
  return to;
}

class AgentFaultTest : public testing::AgentWithCloudTest {
 protected:
  // An approved PC whose agent has no upgrade activity of its own to send.
  void InstallApproved() {
    Install("approved");
    MarkOwnVersionInstalled();
  }
  // An approved agent with a live session and its stores open.
  void StartLive() {
    InstallApproved();
    GoLive();
  }
  // Starts the installed agent and waits until its session is live: only then are the approved
  // device's handlers in place. A reply that comes earlier meets the start-up's, which drop it.
  void GoLive() {
    AnswerStartUp("non-updated");
    Start();
    ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
    ASSERT_TRUE(LogSays("msg=\"Verifier db ready\"")) << ServiceLog();
    const auto deadline = Clock::now() + 15s;
    while (!SaysConnected()) {
      ASSERT_LT(Clock::now(), deadline) << "the session never went live\n" << ServiceLog();
      std::this_thread::sleep_for(10ms);
    }
  }
  // The agent's answer to whether its cloud session is live, through the client that
  // `velmz7ia-signin ready` uses.
  bool SaysConnected() {
    auto client = signin::AgentClient::Connect({SocketPath(), 5s});
    if (!client) return false;
    auto connected = (*client)->CheckWebsocketConnected();
    return connected && *connected;
  }
  // Users in the verifier store (a copy of it, so that the agent's own files stay as they are).
  size_t StoredUsers(const std::string& verifier_copy) {
    crypto::Protector random_key;
    std::string key = secrets_.random_key;  // Set wipes what it is given
    EXPECT_OK(random_key.Set(key));
    utils::ConfigManager settings{testing::DataFolderOf(root_)};
    db::verifierDb store(settings, testing::DataFolderOf(root_));
    auto opened = store.InitWithPath(random_key, verifier_copy);
    EXPECT_OK(opened);
    if (!opened) return 0;
    auto users = store.ListUsers();
    EXPECT_OK(users);
    return users ? users->size() : 0;
  }
  // How many of the first, middle and last user of the reply the random-key store holds.
  int RandomRowsOfReply(const std::string& random_copy) {
    db::randomDb store{testing::DataFolderOf(root_)};
    auto opened = store.InitWithPath(random_copy);
    EXPECT_OK(opened);
    if (!opened) return 0;
    int found = 0;
    for (int i : {0, kUsers / 2, kUsers - 1}) found += store.GetUser("id-" + std::to_string(i), "").has_value();
    return found;
  }
  // A start after the fault: the stores open and the agent stops in time.
  void ExpectCleanRestart() {
    ReplaceCloud();
    std::filesystem::rename(root_.DataPath("log/service.log"), root_.DataPath("log/killed.log"));
    AnswerStartUp("non-updated");
    Start();
    ASSERT_TRUE(LogSays("msg=\"Verifier db ready\"")) << ServiceLog();
    const std::string log = ServiceLog();
    EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
    EXPECT_EQ(log.find("not a database"), std::string::npos) << log;
    EXPECT_EQ(Stop(), 0);
  }
};

// A kill while either store's transaction is open leaves each store with all of the reply or
// none of it, and never loses a transaction that had committed.
TEST_F(AgentFaultTest, AKillDuringTheStoreWriteOfTenThousandUsersLeavesEachStoreWholeOrUntouched) {
  struct Case {
    const char* when;
    std::string folder;  // relative to the data folder
    std::string journal;
  };
  const Case cases[] = {
      {"while random.db is written", "", "random.db-journal"},
      {"while verifier.db is written", "data", "verifier.db-journal"},
  };
  const std::string reply = UserReply();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    agent_.reset();
    std::filesystem::remove_all(root_.path() + "/var");
    std::filesystem::remove_all(root_.Path("snapshot"));
    ASSERT_NO_FATAL_FAILURE(StartLive());
    std::thread send([&] { EXPECT_TRUE(Send("user", reply)); });
    const bool caught = WaitForCreation(root_.DataPath(c.folder), c.journal, 60s);
    EXPECT_TRUE(Kill());
    send.join();
    ASSERT_TRUE(caught) << "no transaction seen\n" << ServiceLog();

    const size_t users =
        StoredUsers(SnapshotStore(root_.DataPath("data/verifier.db"), root_.Path("snapshot/verifier.db")));
    const int random_rows =
        RandomRowsOfReply(SnapshotStore(root_.DataPath("random.db"), root_.Path("snapshot/random.db")));
    EXPECT_TRUE(users == 0 || users == kUsers) << users;
    EXPECT_TRUE(random_rows == 0 || random_rows == 3) << random_rows;
    if (c.journal == "verifier.db-journal") {
      EXPECT_EQ(random_rows, 3) << "the committed random.db rows were lost";
    }
    if (ServiceLog().find("Insert 'user0' into db done") != std::string::npos) {
      EXPECT_EQ(users, kUsers);
    }
    ExpectCleanRestart();
  }
}

// A kill right when a batch reached the cloud: every cached activity still goes up after
// the next start (a batch may go twice, none is lost) and the cache is never half-deleted.
TEST_F(AgentFaultTest, AKillDuringAnActivityUploadLosesNoActivity) {
  constexpr int kCached = 250;
  InstallApproved();
  {
    db::activityDb cache{testing::DataFolderOf(root_)};
    ASSERT_OK(cache.InitWithPath(root_.DataPath("activity.db")));
    std::vector<db::ActivityCtx> cached;
    for (int i = 0; i < kCached; ++i) {
      cached.push_back({0,
                        0,
                        {std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1704164645 + i)), {}},
                        "system",
                        "user_signed_out",
                        {"user" + std::to_string(i), "PC"}});
    }
    ASSERT_OK(cache.InsertActivityCache(cached));
  }
  std::set<std::string> received;
  auto take = [&](const nlohmann::json& body) {
    for (const auto& activity : body) received.insert(activity["event"].get<std::string>());
  };
  AnswerStartUp("non-updated");
  Start(20);
  auto first = Next("log", 20s);
  ASSERT_OK(first) << ServiceLog();
  EXPECT_TRUE(Kill());
  take(*first);
  ASSERT_EQ(received.size(), 100u);

  {
    db::activityDb cache{testing::DataFolderOf(root_)};
    ASSERT_TRUE(cache.InitWithPath(SnapshotStore(root_.DataPath("activity.db"), root_.Path("snapshot/activity.db")))
                    .has_value());
    auto [left, listed] = cache.ListActivityCache(1000);
    ASSERT_OK(listed);
    EXPECT_TRUE(left.size() == kCached || left.size() == kCached - 100) << left.size();
  }

  ReplaceCloud();
  AnswerStartUp("non-updated");
  Start(20);
  while (auto body = Next("log", 8s)) take(*body);
  EXPECT_EQ(received.size(), static_cast<size_t>(kCached)) << ServiceLog();
  EXPECT_EQ(Stop(), 0);
}

// One request frame that no route serves; the agent answers it with an error.
std::string UnknownRequest() { return std::string(R"({"action":"noSuchAction"})") + std::string(ipc::kDelimiter); }

// A raw client of the sign-in socket that never blocks.
int ConnectClient(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What became of each client: answered, closed by the agent, or still waiting at the deadline.
struct Outcomes {
  int answered = 0;
  int closed = 0;
  int waiting = 0;
};

// Reads every client until it has its answer (then closes it, freeing the agent's slot) or the
// agent closed it.
Outcomes AwaitAnswers(std::vector<int> fds, std::chrono::milliseconds timeout) {
  Outcomes out;
  std::vector<std::string> got(fds.size());
  std::vector<pollfd> ready;
  for (int fd : fds) ready.push_back({fd, POLLIN, 0});
  const auto deadline = Clock::now() + timeout;
  size_t open = fds.size();
  while (open > 0 && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(ready.data(), ready.size(), static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    for (size_t i = 0; i < ready.size(); ++i) {
      if (ready[i].fd < 0 || ready[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(ready[i].fd, buffer, sizeof buffer);
      if (n > 0) got[i].append(buffer, static_cast<size_t>(n));
      const bool answered = got[i].find(ipc::kDelimiter) != std::string::npos;
      if (!answered && n != 0 && !(n < 0 && errno != EAGAIN)) continue;
      if (answered) {
        EXPECT_NE(got[i].find("invalid request"), std::string::npos) << got[i];
        ++out.answered;
      } else {
        ++out.closed;
      }
      ::close(ready[i].fd);
      ready[i].fd = -1;  // poll skips it from now on
      --open;
    }
  }
  out.waiting = static_cast<int>(open);
  for (const pollfd& p : ready) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return out;
}

TEST_F(AgentFaultTest, AThousandSocketClientsAtOnceAreServedOrRefusedAndAStopStaysInTime) {
  constexpr int kClients = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GT(files.rlim_cur, 2u * kClients + 100) << "too few descriptors for the clients";
  ASSERT_NO_FATAL_FAILURE(StartLive());
  const std::string socket_path = root_.Path(ipc::kPipeName);

  // All at once, each with one request: the agent serves a limited number at a time, the rest
  // wait their turn; none is left hanging.
  std::vector<int> clients;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ConnectClient(socket_path);
    if (fd < 0 || ::send(fd, UnknownRequest().data(), UnknownRequest().size(), MSG_NOSIGNAL) < 0) {
      if (fd >= 0) ::close(fd);
      ++refused;
      continue;
    }
    clients.push_back(fd);
  }
  const Outcomes outcomes = AwaitAnswers(std::move(clients), 60s);
  EXPECT_EQ(outcomes.waiting, 0);
  EXPECT_EQ(outcomes.answered + outcomes.closed + refused, kClients);
  EXPECT_GT(outcomes.answered, 0);
  RecordProperty("answered", outcomes.answered);
  RecordProperty("closed", outcomes.closed);
  RecordProperty("refused", refused);

  // A thousand idle connections, most of them still in the backlog, do not hold up a stop,
  // and every client learns that the agent went.
  std::vector<int> idle;
  for (int i = 0; i < kClients; ++i) {
    if (const int fd = ConnectClient(socket_path); fd >= 0) idle.push_back(fd);
  }
  ASSERT_FALSE(idle.empty());
  std::this_thread::sleep_for(500ms);  // lets the agent take up its share of them
  const auto stop_started = Clock::now();
  EXPECT_EQ(Stop(), 0);
  EXPECT_LT(Clock::now() - stop_started, testing::kStopBound);
  const Outcomes after_stop = AwaitAnswers(std::move(idle), 5s);
  EXPECT_EQ(after_stop.waiting, 0);
  EXPECT_EQ(after_stop.answered, 0);
}

// The log's file system fills up while the agent runs: it serves on, losing lines, and logs
// again once there is room. Started on a full one, it cannot write its standard-error banner,
// which ends its start-up; the process stays up and stops at once.
TEST_F(AgentFaultTest, AFullFileSystemUnderTheLogCostsLinesButNotTheService) {
  InstallApproved();
  testing::SmallFileSystem log_fs(root_.DataPath("log"), 256 * 1024);
  if (!log_fs.mounted()) GTEST_SKIP() << log_fs.error();
  AnswerStartUp("non-updated");
  Start();
  ASSERT_OK(cloud_->WaitForDevice(15s)) << ServiceLog();
  ASSERT_TRUE(LogSays("msg=\"Verifier db ready\"")) << ServiceLog();
  log_fs.Fill();
  auto ask = [&](std::string_view action) -> std::optional<std::string> {
    testing::Client client(root_.Path(ipc::kPipeName));
    if (!client.connected()) return std::nullopt;
    client.Send(R"({"action":")" + std::string(action) + R"("})");
    return client.Receive();
  };
  // Far more lines than the room left in the log file's last page.
  constexpr int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    auto answer = ask("whileTheDiskIsFull");
    ASSERT_OK(answer);
    EXPECT_NE(answer->find("invalid request"), std::string::npos) << *answer;
  }
  int logged = 0;
  const std::string log = ServiceLog();
  for (size_t at = log.find("whileTheDiskIsFull"); at != std::string::npos;
       at = log.find("whileTheDiskIsFull", at + 1)) {
    ++logged;
  }
  EXPECT_LT(logged, kRequests);

  log_fs.Free();
  EXPECT_OK(ask("afterTheDiskWasFreed"));
  EXPECT_TRUE(LogSays("afterTheDiskWasFreed")) << ServiceLog();
  EXPECT_EQ(Stop(), 0);

  // Files of their own so that no page of an earlier file has room left.
  for (const char* name : {"stderr.txt", "service.log"}) std::filesystem::remove(root_.DataPath("log/") + name);
  log_fs.Fill();
  Start();
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    if (agent_->Stdout().find("InitStdErrFile failed") != std::string::npos) break;
  }
  EXPECT_NE(agent_->Stdout().find("InitStdErrFile failed"), std::string::npos) << agent_->Stdout();
  EXPECT_TRUE(agent_->Running());
  const auto stop_started = Clock::now();
  EXPECT_EQ(Stop(), 0);
  EXPECT_LT(Clock::now() - stop_started, 1s);
}

// The stores' file system fills up: the write of a reply fails whole, the store stays
// readable, and the same reply is stored once there is room again.
TEST_F(AgentFaultTest, AFullFileSystemUnderTheStoresFailsTheWriteWholeAndTheNextOneSucceeds) {
  InstallApproved();
  testing::SmallFileSystem store_fs(root_.DataPath("data"), 32 * 1024 * 1024);  // room for the reply
  if (!store_fs.mounted()) GTEST_SKIP() << store_fs.error();
  ASSERT_NO_FATAL_FAILURE(GoLive());
  store_fs.Fill();
  const std::string reply = UserReply();
  ASSERT_TRUE(Send("user", reply));
  ASSERT_TRUE(LogSays("fail to insert into verifier db", 60s)) << ServiceLog();
  EXPECT_TRUE(agent_->Running());
  EXPECT_EQ(ServiceLog().find("Insert 'user0' into db done"), std::string::npos);

  store_fs.Free();
  ASSERT_TRUE(Send("user", reply));
  ASSERT_TRUE(LogSays("Insert 'user0' into db done", 60s)) << ServiceLog();
  // The account work of all 10,000 users follows the write; the stop comes once it is done
  // (the lines of each user's are too many to be all written).
  bool done = false;
  for (const auto deadline = Clock::now() + 60s; !done && Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    const std::string log = ServiceLog();
    const size_t stored = log.rfind("Insert 'user0' into db done");
    done = stored != std::string::npos && log.find("msg=\"Apply message 'user' done\"", stored) != std::string::npos;
  }
  ASSERT_TRUE(done) << ServiceLog();
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(StoredUsers(root_.DataPath("data/verifier.db")), static_cast<size_t>(kUsers));
}

}  // namespace
}  // namespace z7
