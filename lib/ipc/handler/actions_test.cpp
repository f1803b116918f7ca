// The actions of the sign-in socket, called as the server calls them: Handle, then
// AfterHandle once the answer is written.
#include "lib/ipc/handler/actions.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/encoding.h"
#include "lib/ipc/log.h"
#include "test/support/log_capture.h"

namespace z7::ipc::handler {
namespace {

using namespace std::chrono_literals;

Response Serve(IHandler& handler, std::string_view data) {
  Response response = handler.Handle(data);
  handler.AfterHandle(response);
  return response;
}

class RandomKeyTest : public ::testing::Test {
 protected:
  // The lambda uses fetched_ and fail_, which are declared after the handler; this works because
  // it runs only when a request is handled, after the fixture is built.
  GetRandomKeyHandler handler_{[this]() -> base::Result<std::unique_ptr<crypto::Protector>> {
    ++fetched_;
    if (fail_) return base::Unexpected(base::Error("no key of type 1"));
    auto holder = std::make_unique<crypto::Protector>();
    std::string key = "0123456789abcdef0123456789abcdef";
    if (auto set = holder->Set(key); !set) return base::Unexpected(set.error());
    return holder;
  }};
  std::atomic<int> fetched_{0};
  bool fail_ = false;
};

// Each Serve brings the count back to 0 and drops the key, so two served requests open it twice.
// The overlapping pair that follows adds a single opening, for 3 in all. The pair sends an empty
// object, so a missing username is accepted.
TEST_F(RandomKeyTest, EachAnswerOpensTheKeyAndTheLastOneWipesIt) {
  const std::string expected = base::Base64Encode(std::string_view("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(Serve(handler_, R"({"username":"alice"})").ToJson().dump(),
            R"({"success":true,"data":{"key":")" + expected + R"("}})");
  EXPECT_EQ(Serve(handler_, R"({"username":"someone else"})").data["key"], expected);
  EXPECT_EQ(fetched_, 2);
  EXPECT_EQ(handler_.refCnt(), 0u);

  // Overlapping requests share one opened key until the last answer is written.
  Response first = handler_.Handle(R"({})");
  Response second = handler_.Handle(R"({})");
  EXPECT_EQ(handler_.refCnt(), 2u);
  EXPECT_EQ(fetched_, 3);
  handler_.AfterHandle(first);
  handler_.AfterHandle(second);
  EXPECT_EQ(handler_.refCnt(), 0u);
}

TEST_F(RandomKeyTest, UnreadableRequestTakesNoUseAndMissingKeyIsADbError) {
  // No text, a JSON value that is not an object, and a username of the wrong type all fail before
  // the count is raised.
  for (std::string_view data : {"", "[1]", R"({"username":7})"}) {
    EXPECT_EQ(Serve(handler_, data).ToJson().dump(), R"({"success":false,"data":{"code":2,"reason":"request error"}})")
        << data;
    EXPECT_EQ(handler_.refCnt(), 0u);
  }
  // The failed opening has already counted its use, so a count of 0 afterwards shows that
  // AfterHandle gave it back.
  fail_ = true;
  EXPECT_EQ(Serve(handler_, "{}").ToJson().dump(), R"({"success":false,"data":{"code":1,"reason":"db access error"}})");
  EXPECT_EQ(handler_.refCnt(), 0u);
}

TEST(SetConnectedTest, SwitchesTheCloudConnectionOffAndOn) {
  utils::FlagWatcher flags;
  flags.set(true, {utils::kConnected});
  base::Signal abort;
  // The cloud side: closing the connection clears the flag, as the supervisor does.
  SetConnectedHandler handler(
      flags, [&] { flags.set(false, {utils::kConnected}); }, &abort);

  // Runs through on this thread: the flag starts connected, so the first wait is met, and the
  // close callback clears it before the second.
  EXPECT_TRUE(Serve(handler, R"({"connected":false})").success);
  EXPECT_TRUE(flags.Get(utils::kOfflineOnRequest));
  EXPECT_FALSE(flags.Get(utils::kConnected));

  // Needs a thread of its own, because Handle blocks until the connected flag is set below.
  auto on = std::async(std::launch::async, [&] { return Serve(handler, R"({"connected":true})"); });
  EXPECT_EQ(on.wait_for(300ms), std::future_status::timeout);  // waits for the reconnection
  // Read while the request still waits: the offline flag is cleared before the wait, not after it.
  EXPECT_FALSE(flags.Get(utils::kOfflineOnRequest));
  flags.set(true, {utils::kConnected});
  EXPECT_EQ(on.get().ToJson().dump(), R"({"success":true,"data":{}})");
}

// Connected is never set here, so the request to go offline can end only through the signal,
// whether that fires before or during the wait. The offline flag stays clear because it is set
// only after the first wait succeeds.
TEST(SetConnectedTest, StopEndsTheWait) {
  utils::FlagWatcher flags;
  base::Signal abort;
  SetConnectedHandler handler(
      flags, [] {}, &abort);
  auto off = std::async(std::launch::async, [&] { return Serve(handler, R"({"connected":false})"); });
  abort.Fire();
  EXPECT_EQ(off.get().ToJson().dump(), R"({"success":false,"data":{"code":1,"reason":"internal error"}})");
  EXPECT_FALSE(flags.Get(utils::kOfflineOnRequest));
}

// Both handlers ignore their data, so even the empty text, which is no JSON, gets an answer.
TEST(ReadinessTest, AnswersWithoutWaiting) {
  utils::FlagWatcher flags;
  bool master_key = false;
  CheckWebsocketConnectedHandler websocket(flags);
  CheckMasterKeyHandler key([&] { return master_key; });
  EXPECT_EQ(Serve(websocket, "").ToJson().dump(), R"({"success":true,"data":{"ready":false}})");
  EXPECT_EQ(Serve(key, "").ToJson().dump(), R"({"success":true,"data":{"ready":false}})");
  flags.set(true, {utils::kConnected});
  master_key = true;
  EXPECT_EQ(Serve(websocket, "").data["ready"], true);
  EXPECT_EQ(Serve(key, "").data["ready"], true);
}

TEST(CheckLoginTest, LogsTheProcessAndRaisesTheErrorReport) {
  auto log = std::make_shared<z7::testing::LogCapture>();
  Log().SetSink(log);
  int raised = 0;
  CheckLoginHandler handler([&] { ++raised; });
  // The number is 2^64 - 1, the largest unsigned 64-bit value, and must reach the log unchanged; a
  // signed 64-bit read could not hold it.
  EXPECT_TRUE(Serve(handler, R"({"process_id":18446744073709551615})").success);
  EXPECT_TRUE(log->Has("ProcessId=18446744073709551615"));
  EXPECT_EQ(raised, 1);
  // A negative id is refused before the callback runs, so the count of raised reports stays at 1.
  EXPECT_FALSE(Serve(handler, R"({"process_id":-1})").success);
  EXPECT_EQ(raised, 1);
}

// Keeps inserted rows in memory for the test to inspect. List ignores its limit and Delete removes
// nothing, so stored only grows.
class MemoryActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx> rows) override {
    stored.insert(stored.end(), rows.begin(), rows.end());
    return {};
  }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return stored; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
  std::vector<db::ActivityCtx> stored;
};

TEST(AddActivityTest, LogTimeIsMillisecondsSinceTheEpoch) {
  MemoryActivities store;
  activity::PendingActivities pending;
  activity::ActivityLog activities(store, pending, "pc1");
  AddActivityHandler handler(activities);
  EXPECT_EQ(Serve(handler, R"({"level":2,"log_time":1700000000123,"actor":"alice","event":"user_login_succeeded",)"
                           R"("display_args":["alice","pc1"]})")
                .ToJson()
                .dump(),
            R"({"success":true,"data":{}})");
  ASSERT_EQ(store.stored.size(), 1u);
  const db::ActivityCtx& added = store.stored[0];
  EXPECT_EQ(added.LogTime.utc.time_since_epoch(), std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(added.Level, 2);
  EXPECT_EQ(added.Actor, "alice");
  EXPECT_EQ(added.DisplayArgs, (std::vector<std::string>{"alice", "pc1"}));

  // A string where a list belongs is refused with empty data, and no row is added.
  EXPECT_EQ(Serve(handler, R"({"display_args":"alice"})").ToJson().dump(), R"({"success":false,"data":{}})");
  EXPECT_EQ(store.stored.size(), 1u);
}

}  // namespace
}  // namespace z7::ipc::handler
