// The login broker against a fake cloud side: what it sends, how replies, refusals, time-outs
// and stops end a look-up, and many look-ups at once.
#include "lib/login_manager/login_manager.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/signal.h"
#include "lib/login_manager/errors.h"
#include "lib/login_manager/log.h"
#include "lib/utils/service_abort.h"
#include "lib/websocket/conversation.h"
#include "test/support/fake_outbound.h"
#include "test/support/log_capture.h"
#include "test/support/look_alike_names.h"

namespace z7::login_manager {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutbound;

// Long enough that a test which wrongly waits for it never ends.
constexpr auto kNoTimeout = std::chrono::hours(1);

// The id is derived from the name's exact spelling, so a test can tell which reply ended a
// look-up: Record("ALICE") carries "id-ALICE", Record("bob") carries "id-bob".
user::UserCtx Record(std::string name) {
  user::UserCtx ctx;
  // Must come before the next line, which moves the name away.
  ctx.UserID = "id-" + name;
  ctx.Username = std::move(name);
  ctx.UserStatus = "Active";
  return ctx;
}

class LoginManagerTest : public ::testing::Test {
 protected:
  LoginManagerTest() {
    // Without this flag a request fails at once, as the first test shows, and StartRequest would
    // find nothing sent.
    flags_.set(true, {utils::kConnected});
    Log().SetSink(log_);
    Log().SetLevel(static_cast<int>(logger::Level::kDebug));
  }

  // Starts a look-up on a thread of its own and waits until its request has been sent.
  std::future<base::Result<user::UserCtx>> StartRequest(std::string name, std::chrono::milliseconds timeout) {
    auto result =
        std::async(std::launch::async, [this, name, timeout] { return broker_.Request(name, timeout, nullptr); });
    auto sent = outbound_.Next();
    EXPECT_OK(sent) << name;
    if (sent) {
      EXPECT_EQ(sent->channel, "user");
      EXPECT_EQ(sent->body, R"({"users":[{"id":")" + name + R"(","version":0}],"idType":"Username"})");
    }
    return result;
  }

  FakeOutbound outbound_;
  utils::FlagWatcher flags_;
  base::Signal abort_;
  // Atomic because the callback that counts may run on a look-up's thread while the test reads it.
  std::atomic<int> closed_{0};
  loginManager broker_{outbound_, flags_, [this] { ++closed_; }, &abort_};
  std::shared_ptr<testing::LogCapture> log_ = std::make_shared<testing::LogCapture>();
};

TEST_F(LoginManagerTest, NotConnectedFailsAtOnceWithoutSending) {
  flags_.set(false, {utils::kConnected});
  auto result = broker_.Request("alice", kNoTimeout, nullptr);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrLoginRequestTimeout()));
  EXPECT_FALSE(outbound_.Next(100ms).has_value());
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, ReplyForTheNameInAnyCaseCompletesTheLookUp) {
  auto result = StartRequest("Alice", kNoTimeout);
  broker_.Done(Record("bob"), false);  // another user's reply is not this one's
  broker_.Done(Record("ALICE"), false);
  auto ctx = result.get();
  ASSERT_OK(ctx);
  EXPECT_EQ(ctx->UserID, "id-ALICE");
  EXPECT_TRUE(log_->Has("msg=\"loginManager newRequest Alice\""));
  EXPECT_TRUE(log_->Has("msg=\"loginManager wait Alice done\""));
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, RefusedUserFailsWithUserForbidden) {
  auto result = StartRequest("guest2", kNoTimeout);
  // A refusal carries no record beyond the name, so the name alone must be enough to find the
  // waiting look-up.
  user::UserCtx only_name;
  only_name.Username = "guest2";
  broker_.Done(only_name, true);
  auto ctx = result.get();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().Is(ErrUserForbidden()));
}

TEST_F(LoginManagerTest, OneReplyCompletesEveryLookUpOfTheName) {
  auto first = StartRequest("carol", kNoTimeout);
  auto second = StartRequest("CAROL", kNoTimeout);
  broker_.Done(Record("Carol"), false);
  EXPECT_OK(first.get());
  EXPECT_OK(second.get());
}

TEST_F(LoginManagerTest, TimeOutClosesTheCloudConnectionAndALateReplyIsIgnored) {
  auto result = StartRequest("dave", 50ms).get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrLoginRequestTimeout()));
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(log_->Has("msg=\"loginManager wait dave timeout\""));
  broker_.Done(Record("dave"), false);  // nothing is pending any more

  // The next look-up of the same name is a new one.
  auto again = StartRequest("dave", kNoTimeout);
  broker_.Done(Record("dave"), false);
  EXPECT_OK(again.get());
  EXPECT_EQ(closed_, 1);
}

TEST_F(LoginManagerTest, QueueingFailureIsATimeOutOnlyForAFullQueueOrAnEndedConversation) {
  struct Case {
    base::Error refusal;
    const base::Error& expected;
  };
  const Case cases[] = {{websocket::ErrWebsocketTimeout(), ErrLoginRequestTimeout()},
                        {websocket::ErrConversationEnded(), ErrLoginRequestTimeout()},
                        {base::Error("use of closed connection"), ErrInternal()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.message());
    outbound_.Refuse(c.refusal);
    auto result = broker_.Request("erin", kNoTimeout, nullptr);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(c.expected));
  }
  EXPECT_TRUE(log_->Has("msg=\"failed to buffer response use of closed connection\""));
  EXPECT_EQ(closed_, 0);
}

TEST_F(LoginManagerTest, StopEndsTheWaitWithoutClosingTheConnection) {
  auto result = StartRequest("frank", kNoTimeout);
  // No reply is given and the time-out is an hour away, so only the stop can end the wait.
  abort_.Fire();
  auto ctx = result.get();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().Is(utils::ErrServiceAborted()));
  EXPECT_EQ(closed_, 0);
}

// A flood of look-ups of one name asks the directory once; the reply completes them all.
TEST_F(LoginManagerTest, LookUpsOfOneSpellingShareOneQuestion) {
  auto first = StartRequest("grace", kNoTimeout);
  std::vector<std::future<base::Result<user::UserCtx>>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::async(std::launch::async, [this] { return broker_.Request("grace", kNoTimeout, nullptr); }));
  }
  EXPECT_FALSE(outbound_.Next(200ms).has_value()) << "a look-up asked again while one was pending";
  broker_.Done(Record("grace"), false);
  EXPECT_OK(first.get());
  for (auto& result : flood) EXPECT_OK(result.get());
}

// The directory refuses a name as it was asked: a spelling that only folds onto it is another
// question, and stays pending.
TEST_F(LoginManagerTest, ARefusedNameFailsOnlyTheLookUpsOfThatVerySpelling) {
  const std::string& kelvin_kate = z7::testing::kKelvinSignKate;
  auto kate = StartRequest("kate", kNoTimeout);
  auto look_alike = StartRequest(kelvin_kate, kNoTimeout);
  broker_.Refused(kelvin_kate);
  auto refused = look_alike.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrUserForbidden()));
  EXPECT_EQ(kate.wait_for(100ms), std::future_status::timeout) << "kate's look-up was answered for the look-alike";
  broker_.Done(Record("kate"), false);
  EXPECT_OK(kate.get());
}

// A look-up that times out drops the cloud connection once, and only when the cloud has
// answered nothing since it was asked: a cloud that answers other questions is there.
TEST_F(LoginManagerTest, ATimeOutClosesTheConnectionOnlyWhenTheCloudAnsweredNothing) {
  auto waiting = StartRequest("heidi", 300ms);
  auto sharing = std::async(std::launch::async, [this] { return broker_.Request("heidi", 300ms, nullptr); });
  EXPECT_FALSE(waiting.get().has_value());
  EXPECT_FALSE(sharing.get().has_value());
  EXPECT_EQ(closed_, 1) << "the question's time-outs close the connection once";

  auto slow = StartRequest("ivan", 100ms);
  broker_.Done(Record("judy"), false);  // the cloud answers another question meanwhile
  auto result = slow.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(ErrLoginRequestTimeout()));
  EXPECT_EQ(closed_, 1) << "a cloud that answers was dropped";

  // A reply whose look-ups had all given up before it came still shows the cloud is there.
  auto unanswered = StartRequest("kim", 100ms);
  broker_.Replied();
  EXPECT_FALSE(unanswered.get().has_value());
  EXPECT_EQ(closed_, 1) << "a cloud whose reply came too late for its look-ups was dropped";
}

TEST_F(LoginManagerTest, ACallerWhoHasGoneStopsWaitingWithoutClosingTheConnection) {
  base::Signal gone;
  auto result = std::async(std::launch::async, [&] { return broker_.Request("ken", kNoTimeout, &gone); });
  ASSERT_OK(outbound_.Next());
  gone.Fire();
  auto ctx = result.get();
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().Is(ErrCallerGone()));
  EXPECT_EQ(closed_, 0);
}

// Look-ups and replies for many names from many threads: every look-up gets its own user.
TEST_F(LoginManagerTest, ManyLookUpsAndRepliesAtOnce) {
  constexpr int kUsers = 32;
  std::vector<std::future<base::Result<user::UserCtx>>> results;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "user" + std::to_string(i);
    results.push_back(
        std::async(std::launch::async, [this, name] { return broker_.Request(name, kNoTimeout, nullptr); }));
  }
  std::vector<std::thread> cloud;
  for (int i = 0; i < kUsers; ++i) {
    auto sent = outbound_.Next();
    ASSERT_OK(sent);
    const std::string body = sent->body;
    const size_t start = body.find(R"("id":")") + 6;
    const std::string name = body.substr(start, body.find('"', start) - start);
    cloud.emplace_back([this, name] { broker_.Done(Record(name), false); });
  }
  for (std::thread& t : cloud) t.join();
  for (int i = 0; i < kUsers; ++i) {
    auto ctx = results[i].get();
    ASSERT_OK(ctx) << i;
    EXPECT_EQ(ctx->Username, "user" + std::to_string(i));
  }
}

}  // namespace
}  // namespace z7::login_manager
