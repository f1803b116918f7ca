// The conversation over an in-memory connection: routing order, endings, the outbound bound
// and the log lines.
#include "lib/websocket/conversation.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/base/queue.h"
#include "lib/base/signal.h"
#include "lib/websocket/log.h"

namespace z7::websocket {
namespace {

using namespace std::chrono_literals;

// Frames from the "peer" are handed over one by one; written frames are handed to the test,
// so a test that does not take them stalls the writer.
class PipeConnection : public ConnectionInterface {
 public:
  base::Result<Frame> ReadMessage() override {
    // No deadline here, so `closed` is the only thing that ends a wait for a frame; this is how
    // Close gets a blocked reader to return with an error.
    auto frame = inbound.Take(base::Deadline::Never(), {&closed});
    if (!frame) return base::Unexpected(base::Error("use of closed connection"));
    return *frame;
  }
  base::Result<void> WriteMessage(int type, std::string_view data) override {
    if (type != kTextMessage) return base::Unexpected(base::Error("unexpected frame type"));
    if (outbound.Offer(std::string(data), base::Deadline::Never(), {&closed}) != base::WaitStatus::kOk) {
      return base::Unexpected(base::Error("use of closed connection"));
    }
    return {};
  }
  void Close() override { closed.Fire(); }

  // The assertion is in a helper, so a failure returns from PeerSends only and the test goes on
  // after it.
  void PeerSends(std::string text, int type = kTextMessage) {
    ASSERT_EQ(inbound.Offer(Frame{type, std::move(text)}, base::Deadline::In(5s)), base::WaitStatus::kOk);
  }
  // The placeholder stands in for a missing frame, so a comparison in the test fails with readable
  // text after five seconds.
  std::string PeerReceives() { return outbound.Take(base::Deadline::In(5s)).value_or("<nothing written>"); }

  // With no room in either queue an Offer succeeds only when the other side takes the item.
  // PeerSends returning therefore means that the frame was read, not that it was handled.
  base::Queue<Frame> inbound{0};
  base::Queue<std::string> outbound{0};
  // Passed to the waits of both directions, so one Close frees a blocked reader and a blocked
  // writer alike.
  base::Signal closed;
};

// Keeps the log lines in memory. The conversation's threads write them while the test's thread
// searches them, so each access goes through `mu_`.
class LogCapture : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard guard(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // The condition is checked before the first wait, so a line logged earlier counts too. False
  // means that no line held the text within five seconds.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return HasLocked(text); });
  }
  bool Has(std::string_view text) const {
    std::lock_guard guard(mu_);
    return HasLocked(text);
  }
  // The caller must hold `mu_`. WaitFor's condition runs under that lock already, and calling Has
  // there would lock the same mutex twice.
  bool HasLocked(std::string_view text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard guard(mu_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Records what it was given; optionally answers on another channel through the conversation.
class RecordingHandler : public MessageHandlerInterface {
 public:
  // Keeps references to the test's vector and mutex. Handlers that share them record into one
  // list, which is what shows the order across channels.
  RecordingHandler(std::string name, std::vector<std::string>& seen, std::mutex& mu)
      : name_(std::move(name)), seen_(seen), mu_(mu) {}
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    std::lock_guard guard(mu_);
    // The body {"n":1} given to the handler named a is recorded as a:{"n":1}.
    seen_.push_back(name_ + ":" + std::string(body));
  }

 private:
  std::string name_;
  std::vector<std::string>& seen_;
  std::mutex& mu_;
};

// Sends each body back on the "echo" channel. Handle only queues the envelope; the conversation's
// sender writes it, so a test that receives the echo knows that the router got as far as this
// message.
class ReplyingHandler : public MessageHandlerInterface {
 public:
  explicit ReplyingHandler(Conversation& conversation) : conversation_(conversation) {}
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    ASSERT_OK(conversation_.BufferResponseJson("echo", body));
  }

 private:
  Conversation& conversation_;
};

// Puts each body on a lane as a job that records it, the "slow" ones after a wait for `release`.
class LaneHandler : public MessageHandlerInterface {
 public:
  LaneHandler(SessionWork& work, Lane lane, std::vector<std::string>& seen, std::mutex& mu, base::Signal& release)
      : work_(work), lane_(lane), seen_(seen), mu_(mu), release_(release) {}
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    // Copied because the job runs later on the lane and must not depend on a view into the body
    // that Handle was given.
    const std::string text(body);
    // The job captures `this`, so the handler has to live until its lane has finished. A refused
    // job fails the test here.
    ASSERT_TRUE(work_.Post(lane_, [this, text](const base::Signal& session_end) {
      if (text.find("slow") != std::string::npos) {
        // Fired before the wait, so the test can tell that this lane is occupied.
        slow_started.Fire();
        // Whichever comes first ends the wait. The lane test never fires `release`, so there the
        // slow jobs go on when the session ends, with five seconds as the limit.
        base::WaitAny({&release_, &session_end}, base::Deadline::In(5s));
      }
      // Locked only after the wait: a slow job that held the mutex would stop the other lane and
      // the "now" handler, which record under the same one.
      std::lock_guard guard(mu_);
      // The suffix shows whether the session had ended by the time the job recorded itself. The
      // text is raw JSON, so a string body keeps its quotes.
      seen_.push_back(text + (session_end.Fired() ? " (after the end)" : ""));
    }));
  }

  base::Signal slow_started;

 private:
  SessionWork& work_;
  const Lane lane_;
  std::vector<std::string>& seen_;
  std::mutex& mu_;
  base::Signal& release_;
};

class NoOpHandler : public MessageHandlerInterface {
 public:
  void Handle(const protocol::Body&) override {}
};

// Runs a conversation over a PipeConnection on a thread of its own. SetUp arms it but does not
// start it, so a test can set the routes first or use the queue with no sender running. Start
// launches Run, and CloseAndJoin ends it and checks that each task logged its end.
class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger outlives a single test, so each one installs its own capture and sees no lines of
    // an earlier test.
    Log().SetSink(log_);
    conversation_.Arm(conn_);
  }
  void Start() {
    runner_ = std::thread([this] {
      conversation_.Run();
      // Read through the fixture when Run returns, so `ran_` may be replaced only after the runner
      // was joined.
      ran_->Fire();
    });
  }
  // Closing the connection must end all three tasks.
  void CloseAndJoin() {
    conn_->Close();
    // join has no time limit, so a Run that hangs is reported here first.
    ASSERT_TRUE(ran_->WaitFor(5s)) << "Run did not return after Close";
    runner_.join();
    EXPECT_TRUE(log_->Has("readConn thread done"));
    EXPECT_TRUE(log_->Has("handle message thread done"));
    EXPECT_TRUE(log_->Has("send response thread done"));
  }
  // Covers a test that left early through a failed assertion: destroying a std::thread that is
  // still joinable would terminate the whole test program.
  void TearDown() override {
    if (runner_.joinable()) {
      conn_->Close();
      runner_.join();
    }
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::shared_ptr<PipeConnection> conn_ = std::make_shared<PipeConnection>();
  // The 300 ms are how long queueing waits while the outbound queue is full; the timeout test
  // measures against the same value.
  Conversation conversation_{300ms};
  std::unique_ptr<base::Signal> ran_ = std::make_unique<base::Signal>();
  std::thread runner_;
};

TEST_F(ConversationTest, RoutesInArrivalOrderAndSendsWhatHandlersQueue) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto table = std::make_shared<MessageRoute>();
  (*table)["a"] = std::make_shared<RecordingHandler>("a", seen, mu);
  (*table)["b"] = std::make_shared<RecordingHandler>("b", seen, mu);
  (*table)["ping"] = std::make_shared<ReplyingHandler>(conversation_);
  conversation_.SetRouteMap(table);
  Start();

  conn_->PeerSends(R"({"channel":"a","data":{"n":1}})");
  conn_->PeerSends(R"({"channel":"b","data":{"n":2}})");
  conn_->PeerSends(R"({"channel":"nobody","data":{}})");
  conn_->PeerSends(R"({"channel":"a","data":{"n":3}})");
  conn_->PeerSends(R"({"channel":"ping","data":{"x":"y"}})");
  // Messages are handled in arrival order, so once the echo is here the four frames before it are
  // done and `seen` can be compared without polling.
  EXPECT_EQ(conn_->PeerReceives(), R"({"channel":"echo","data":{"x":"y"}})");
  ASSERT_OK(conversation_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{}));
  EXPECT_EQ(conn_->PeerReceives(), R"({"channel":"deviceStatus","data":{}})");
  {
    std::lock_guard guard(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{R"(a:{"n":1})", R"(b:{"n":2})", R"(a:{"n":3})"}));
  }
  EXPECT_TRUE(log_->Has("Unknown message 'nobody'"));
  // Accepts the body with its quotes escaped or plain, so the check does not depend on how the
  // logger writes them.
  EXPECT_TRUE(log_->Has(R"(>>> [echo] {\"x\":\"y\"})") || log_->Has(R"(>>> [echo] {"x":"y"})")) << log_->All();
  EXPECT_FALSE(conversation_.isDone()) << "an unknown channel must not end the conversation";
  CloseAndJoin();
}

// Work on a lane holds up neither the router nor the other lane; each lane keeps its order, and
// at the end the accounts lane still runs what it holds while the upgrade lane drops it.
TEST_F(ConversationTest, LanesRunBesideTheRouterInTheirOwnOrder) {
  std::vector<std::string> seen;
  std::mutex mu;
  base::Signal release;
  auto table = std::make_shared<MessageRoute>();
  auto accounts = std::make_shared<LaneHandler>(conversation_, Lane::kAccounts, seen, mu, release);
  auto upgrade = std::make_shared<LaneHandler>(conversation_, Lane::kUpgrade, seen, mu, release);
  (*table)["accounts"] = accounts;
  (*table)["upgrade"] = upgrade;
  (*table)["now"] = std::make_shared<RecordingHandler>("now", seen, mu);
  conversation_.SetRouteMap(table);
  Start();
  // Returns a copy made under the lock, since the lanes may still be adding entries.
  const auto seen_now = [&] {
    std::lock_guard guard(mu);
    return seen;
  };

  // The first job of each lane waits and the second queues behind it, so neither u2 nor a2 can
  // record anything before the session ends.
  conn_->PeerSends(R"({"channel":"upgrade","data":"u1 slow"})");
  conn_->PeerSends(R"({"channel":"upgrade","data":"u2"})");
  conn_->PeerSends(R"({"channel":"accounts","data":"a1 slow"})");
  conn_->PeerSends(R"({"channel":"accounts","data":"a2"})");
  conn_->PeerSends(R"({"channel":"now","data":1})");
  // Waits for "done" and not for "start", because the handler records its entry between the two
  // lines.
  ASSERT_TRUE(log_->WaitFor("Handle message 'now' done"));
  EXPECT_EQ(seen_now(), std::vector<std::string>{"now:1"}) << "the router waited for a lane";

  // Both slow jobs must be running before the close. A u1 that was still queued would be dropped
  // just like u2, and the expected lists would not hold.
  ASSERT_TRUE(accounts->slow_started.WaitFor(5s) && upgrade->slow_started.WaitFor(5s));
  conn_->Close();  // the session ends while both lanes wait
  // Longer than the five seconds that a slow job may itself wait.
  ASSERT_TRUE(ran_->WaitFor(10s));
  runner_.join();
  // The slow jobs saw the end; the accounts lane ran a2 after a1, the upgrade lane dropped u2.
  const auto of_lane = [&](char lane) {
    std::vector<std::string> jobs;
    // The order between the two lanes is not fixed, so the entries are split by lane and only the
    // order within each is compared.
    for (const std::string& job : seen_now()) {
      // A lane entry starts with the JSON quote followed by the lane's letter, as in "a1 slow";
      // now:1 has no leading quote and is passed over.
      if (job.size() > 1 && job[0] == '"' && job[1] == lane) jobs.push_back(job);
    }
    return jobs;
  };
  EXPECT_EQ(of_lane('a'), (std::vector<std::string>{R"("a1 slow" (after the end))", R"("a2" (after the end))"}));
  EXPECT_EQ(of_lane('u'), (std::vector<std::string>{R"("u1 slow" (after the end))"}));
  // With the session over, Post has to return false and drop the job, which would fail the test if
  // it ran.
  EXPECT_FALSE(conversation_.Post(Lane::kAccounts, [](const base::Signal&) { ADD_FAILURE() << "ran after the end"; }));
}

TEST_F(ConversationTest, IgnoringHandlerIsLoggedAsHandledNotUnknown) {
  auto table = std::make_shared<MessageRoute>();
  (*table)["command"] = std::make_shared<NoOpHandler>();
  conversation_.SetRouteMap(table);
  Start();
  conn_->PeerSends(R"({"channel":"command","data":{}})");
  // The handler leaves no trace of its own, so the log lines around the call are the only thing to
  // wait for.
  EXPECT_TRUE(log_->WaitFor("Handle message 'command' start"));
  EXPECT_TRUE(log_->WaitFor("Handle message 'command' done"));
  EXPECT_FALSE(log_->Has("Unknown message"));
  CloseAndJoin();
}

// Records the size of each body it was given.
class SizeRecordingHandler : public MessageHandlerInterface {
 public:
  SizeRecordingHandler(std::vector<std::string>& seen, std::mutex& mu) : seen_(seen), mu_(mu) {}
  void Handle(const protocol::Body& parsed) override {
    const std::string_view body = parsed.text();
    std::lock_guard guard(mu_);
    seen_.push_back("handled " + std::to_string(body.size()) + " bytes");
  }

 private:
  std::vector<std::string>& seen_;
  std::mutex& mu_;
};

TEST_F(ConversationTest, MemoryIsGivenBackAfterALargeFrameIsHandledNotAfterSmallOnes) {
  std::vector<std::string> events;
  std::mutex mu;
  // Has its own conversation because the release hook is passed to the constructor. The fixture's
  // one is armed on the same connection, but its Run is never called, so it takes none of the
  // frames.
  Conversation conversation(300ms, base::StartThread, [&] {
    std::lock_guard guard(mu);
    events.push_back("released");
  });
  conversation.Arm(conn_);
  auto table = std::make_shared<MessageRoute>();
  (*table)["user"] = std::make_shared<SizeRecordingHandler>(events, mu);
  (*table)["ping"] = std::make_shared<ReplyingHandler>(conversation);
  conversation.SetRouteMap(table);
  std::thread runner([&] { conversation.Run(); });

  // The body is 1048576 characters and two quotes, 1048578 bytes, so the frame around it is over
  // the limit by its body alone.
  const std::string body = "\"" + std::string(kLargeFrameBytes, 'x') + "\"";
  conn_->PeerSends(R"({"channel":"user","data":)" + body + "}");
  conn_->PeerSends(R"({"channel":"user","data":"small"})");
  // Comes after the small frame, so its echo shows that the router is past that one and a release
  // caused by it would already be in the list.
  conn_->PeerSends(R"({"channel":"ping","data":{}})");
  EXPECT_EQ(conn_->PeerReceives(), R"({"channel":"echo","data":{}})");
  conn_->Close();
  runner.join();
  std::lock_guard guard(mu);
  // The order matters too: memory is given back after the large body was handled, not before. The
  // 7 bytes are the word small with its quotes.
  EXPECT_EQ(events, (std::vector<std::string>{"handled " + std::to_string(body.size()) + " bytes", "released",
                                              "handled 7 bytes"}));
}

TEST_F(ConversationTest, BadFramesEndTheConversation) {
  struct Case {
    const char* frame;
    int type;
    const char* warning;
  };
  // The first frame has good JSON and fails by its type alone; the second has the right type and
  // fails in parsing.
  const Case cases[] = {
      {R"({"channel":"a","data":{}})", kBinaryMessage, "fail to get text message"},
      {"{not json", kTextMessage, "fail to load message json: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // Every case needs a fresh log, or the "thread done" lines of the case before would satisfy
    // the wait below at once. The conversation itself is reused and armed again.
    log_ = std::make_shared<LogCapture>();
    Log().SetSink(log_);
    conn_ = std::make_shared<PipeConnection>();
    conversation_.Arm(conn_);
    ran_ = std::make_unique<base::Signal>();
    Start();
    conn_->PeerSends(c.frame, c.type);
    // Every end message is logged after the conversation was ended.
    ASSERT_TRUE(log_->WaitFor("thread done")) << log_->All();
    EXPECT_TRUE(conversation_.isDone());
    EXPECT_TRUE(log_->Has(c.warning)) << log_->All();
    // After the end, queueing says so and nothing is written.
    auto queued = conversation_.BufferResponse("deviceStatus", protocol::GetDeviceStatus{});
    ASSERT_FALSE(queued.has_value());
    EXPECT_TRUE(queued.error().Is(ErrConversationEnded())) << queued.error().message();
    CloseAndJoin();
    // Checked after the join, when no sender is left that could still write.
    EXPECT_FALSE(conn_->outbound.Take(base::Deadline::In(50ms)).has_value());
  }
}

TEST_F(ConversationTest, FullOutboundQueueTimesOutWithTheDistinctError) {
  // No sender runs: one envelope fits, the next waits for the bound and gives up.
  ASSERT_OK(conversation_.BufferResponse("systemStatus", protocol::SystemStatus{}));
  const auto start = std::chrono::steady_clock::now();
  auto second = conversation_.BufferResponse("systemStatus", protocol::SystemStatus{});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrWebsocketTimeout()));
  // The clock started before the call, so a queue that gave up without waiting out the bound would
  // fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A waiting producer is released when the conversation ends, and told that it had ended.
  std::thread producer([&] {
    auto queued = conversation_.BufferResponse("x", protocol::GetDeviceStatus{});
    ASSERT_FALSE(queued.has_value());
    EXPECT_TRUE(queued.error().Is(ErrConversationEnded())) << queued.error().message();
  });
  // Gives the producer time to start waiting, yet stays well below the 300 ms after which it would
  // get the timeout error instead.
  std::this_thread::sleep_for(50ms);
  conversation_.abort();
  producer.join();
  // The first envelope is still queued, but after abort SendResponse must return without an error
  // and without writing it.
  EXPECT_OK(conversation_.SendResponse());
  EXPECT_FALSE(conn_->outbound.Take(base::Deadline::In(50ms)).has_value());
}

TEST_F(ConversationTest, RearmingDropsTheOldQueueAndEndsNothingNew) {
  ASSERT_OK(conversation_.BufferResponse("old", protocol::GetDeviceStatus{}));
  conversation_.abort();
  auto fresh = std::make_shared<PipeConnection>();
  conversation_.Arm(fresh);
  EXPECT_FALSE(conversation_.isDone());
  ASSERT_OK(conversation_.BufferResponse("new", protocol::GetDeviceStatus{}));
  // Needs its own thread, as the write completes only when the peer takes the frame.
  std::thread sender([&] { EXPECT_OK(conversation_.SendResponse()); });
  EXPECT_EQ(fresh->PeerReceives(), R"({"channel":"new","data":{}})");
  // Nothing ends the conversation before this join, so SendResponse has to return by itself after
  // one envelope.
  sender.join();
}

TEST_F(ConversationTest, BodiesThatCannotBeEmbeddedAreRefused) {
  // In order: broken JSON, a byte order mark before good JSON, a value that would add a second
  // "channel" key to the envelope once embedded, and a byte that is not UTF-8.
  for (const char* body :
       {"{oops", "\xEF\xBB\xBF{\"status\":\"approved\"}", R"(1,"channel":"other")", "{\"name\":\"a\xff\"}"}) {
    auto result = conversation_.BufferResponseJson("x", body);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_TRUE(result.error().message().starts_with("fail to dump message: body for channel x "))
        << result.error().message();
  }
  Start();
  // Nothing refused was queued: the next envelope is the first the peer sees.
  ASSERT_OK(conversation_.BufferResponseJson("x", "{}"));
  EXPECT_EQ(conn_->PeerReceives(), R"({"channel":"x","data":{}})");
  CloseAndJoin();
}

TEST_F(ConversationTest, AnOddStringInAGoodFrameDoesNotEndTheConversation) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto table = std::make_shared<MessageRoute>();
  (*table)["a"] = std::make_shared<RecordingHandler>("a", seen, mu);
  conversation_.SetRouteMap(table);
  Start();
  // A low surrogate without its high half: the escape fits the JSON grammar but names no
  // character.
  conn_->PeerSends(R"({"channel":"a","data":{"name":"x\udc00"}})");
  // The byte 0xff occurs nowhere in valid UTF-8.
  conn_->PeerSends("{\"channel\":\"a\",\"data\":{\"name\":\"y\xff\"}}");
  conn_->PeerSends(R"({"channel":"a","data":{"n":3}})");
  ASSERT_TRUE(log_->WaitFor(R"(Handle message 'a' done)"));
  // The log line above may belong to the first frame alone, so the loop polls until all three are
  // recorded, with a limit of its own.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      // The inner block frees the lock before the sleep, so that the handler can add its entry.
      std::lock_guard guard(mu);
      if (seen.size() == 3) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log_->All();
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard guard(mu);
    // Both odd strings arrive with the replacement character U+FFFD, as an escape where the frame
    // had an escape and as the bytes EF BF BD where it had a raw byte.
    EXPECT_EQ(seen,
              (std::vector<std::string>{R"(a:{"name":"x\ufffd"})", "a:{\"name\":\"y\xef\xbf\xbd\"}", R"(a:{"n":3})"}));
  }
  EXPECT_FALSE(conversation_.isDone());
  CloseAndJoin();
}

// The secrets of "user" and "deviceMetaKey" frames, well-formed or not, never reach the log;
// the last frame is no envelope at all and ends the conversation.
TEST_F(ConversationTest, SecretsOfReceivedFramesStayOutOfTheLog) {
  auto table = std::make_shared<MessageRoute>();
  (*table)["user"] = std::make_shared<NoOpHandler>();
  (*table)["deviceMetaKey"] = std::make_shared<NoOpHandler>();
  conversation_.SetRouteMap(table);
  Start();
  // Covers complete records, fields of the wrong type and bodies of the wrong shape. Each secret
  // value starts with SECRET, so one search finds a leak of any of them.
  const std::string frames[] = {
      R"({"channel":"user","data":{"users":[{"id":"u1","username":"ann","hashType":"SECRET-HT","hashMeta":"SECRET-HM",)"
      R"("srpVerifier":"SECRET-V","srpSalt":"SECRET-S","totpKey":"SECRET-T"}]}})",
      R"({"channel":"user","data":{"users":[{"srpVerifier":"SECRET-V2","srpSalt":7}]}})",
      R"({"channel":"user","data":{"users":"SECRET-U"}})",
      R"({"channel":"deviceMetaKey","data":{"key":"SECRET-K","salt":"SECRET-KS"}})",
      R"({"channel":"deviceMetaKey","data":{"key":["SECRET-K2"]}})",
      R"({"channel":"deviceMetaKey","data":"SECRET-K3"})",
  };
  for (const std::string& frame : frames) conn_->PeerSends(frame);
  // Cut off inside a string, so the parser's error text is what could carry the secret; it is
  // expected to name a byte position.
  conn_->PeerSends(R"({"channel":"deviceMetaKey","data":{"key":"SECRET-K4)");
  ASSERT_TRUE(log_->WaitFor("fail to load message json: invalid JSON at byte ")) << log_->All();
  ASSERT_TRUE(log_->WaitFor("thread done"));
  const std::string log = log_->All();
  // Shows that user records do reach the log, without which the search for SECRET would prove
  // nothing.
  EXPECT_NE(log.find(R"(\"username\":\"ann\")"), std::string::npos) << log;
  EXPECT_NE(log.find("<<< [deviceMetaKey]"), std::string::npos) << log;
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  CloseAndJoin();
}

TEST(LogText, SecretsAreMaskedInTheUserBody) {
  const std::string users =
      R"({"users":[{"id":"u1","username":"ann","hashType":"argon2","hashMeta":"m=64","srpVerifier":"abcd",)"
      R"("srpSalt":"0102","userStatus":"Active","totpKey":"JBSW"}],"notFound":["bob"],"idType":"Username"})";
  const std::string text = filterOutSensitive({"user", protocol::Body::Of(users)});
  EXPECT_TRUE(text.starts_with("[user] {")) << text;
  for (const char* shown : {"\"ann\"", "\"u1\"", "\"Active\"", "\"bob\""})
    EXPECT_NE(text.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"argon2", "m=64", "abcd", "0102", "JBSW"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  // A masked field keeps its name and only its value is replaced.
  EXPECT_NE(text.find(R"("srpSalt":"******")"), std::string::npos);

  // A "user" body that cannot be read as user records cannot be masked field by field, so nothing
  // but the channel is shown.
  EXPECT_EQ(filterOutSensitive({"user", protocol::Body::Of(R"({"users":"broken secret"})")}), "[user] ");
  EXPECT_EQ(filterOutSensitive({"deviceMetaKey", protocol::Body::Of(R"({"key":"c2VjcmV0"})")}), "[deviceMetaKey] ");
  // Bodies of other channels are passed on as they came, spaces included.
  EXPECT_EQ(filterOutSensitive({"deviceStatus", protocol::Body::Of(R"({ "status":"approved" })")}),
            R"([deviceStatus] { "status":"approved" })");
}

}  // namespace
}  // namespace z7::websocket
