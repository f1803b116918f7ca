#include "lib/handler/device_control.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/handler/exists.h"
#include "lib/logger/logger.h"
#include "lib/user/platform/user_platform.h"
#include "test/support/inline_session_work.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::handler {
namespace {

// The real status file, unless told to refuse stores.
class StatusFile : public utils::DeviceStatusStore {
 public:
  explicit StatusFile(utils::DeviceStatusHolder& holder) : DeviceStatusStore(holder) {}
  base::Result<void> Set(std::string_view word) override {
    // The refusal comes before the base call, so neither the file nor the held status changes when
    // a store is refused.
    if (refuse) return base::Unexpected(base::Error("read-only file system"));
    return DeviceStatusStore::Set(word);
  }
  bool refuse = false;
};

// Records every call of the synchronisation.
class RecordingSync : public ISyncService {
 public:
  base::Result<void> SyncUser(bool sync_locally) override {
    // The call is recorded before the failure is decided, so a failing synchronisation still shows
    // up in calls.
    calls.push_back(sync_locally);
    if (fail) return base::Unexpected(base::Error("lock user.SyncCritical, file lock is locked"));
    return {};
  }
  std::vector<bool> calls;
  bool fail = false;
};

// Accepts every insert and keeps just the event names for comparison. List stays empty whatever
// was inserted, so nothing written here is ever read back.
class NoActivities : public activity::ActivityStore {
 public:
  base::Result<void> Insert(std::span<const db::ActivityCtx> rows) override {
    for (const auto& row : rows) events.push_back(row.Event);
    return {};
  }
  base::Result<std::vector<db::ActivityCtx>> List(size_t) override { return std::vector<db::ActivityCtx>{}; }
  base::Result<void> Delete(std::span<const std::uint64_t>) override { return {}; }
  std::vector<std::string> events;
};

class DeviceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  void SetStatus(std::string_view word) {
    root_.WriteData("device_status", word);
    ASSERT_OK(held_status_.ReloadDeviceStatus());
  }
  std::string StoredStatus() const { return testing::ReadFile(root_.DataPath("device_status")); }
  std::string ServiceLog() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  bool Logged(std::string_view text) const { return ServiceLog().find(text) != std::string::npos; }

  testing::TempRoot root_;
  std::vector<std::string> journal_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder held_status_{testing::DataFolderOf(root_)};
  StatusFile status_{held_status_};
  NoActivities activity_store_;
  activity::PendingActivities pending_;
  activity::ActivityLog activities_{activity_store_, pending_, "PC-1"};
  // The lambdas below read these results at the moment of the call, so a test may change them
  // after device_ has been built. Left alone, both are successes.
  base::Result<void> decrypt_result_;
  base::Result<void> track_result_;
  DeviceControl device_{
      flags_,
      status_,
      activities_,
      [this](std::string_view key) {
        journal_.push_back("decrypt " + std::string(key));
        return decrypt_result_;
      },
      [this] {
        journal_.push_back("track");
        return track_result_;
      },
      [this] { journal_.push_back("quit"); },
      [this] { journal_.push_back("clean"); },
      [this] { journal_.push_back("close"); },
      [this] { journal_.push_back("record"); },
      [this] { journal_.push_back("ignore"); },
  };
};

TEST_F(DeviceControlTest, MasterKeyIsOpenedAndAnnounced) {
  DeviceMetaKey handler(device_);
  handler.Handle(protocol::Body::Of(R"({"key":"c2VhbGVk"})"));
  EXPECT_EQ(journal_, (std::vector<std::string>{"decrypt c2VhbGVk"}));
  EXPECT_TRUE(flags_.Get(utils::kMasterKeyReady));
  EXPECT_TRUE(Logged("level=info msg=\"master key ready\""));
}

TEST_F(DeviceControlTest, MasterKeyThatDoesNotOpenLeavesTheFlagClear) {
  decrypt_result_ = base::Unexpected(base::Error("failed to decrypt (tag mismatch)"));
  DeviceMetaKey(device_).Handle(protocol::Body::Of(R"({"key":"c2VhbGVk"})"));
  EXPECT_FALSE(flags_.Get(utils::kMasterKeyReady));
  EXPECT_TRUE(Logged("level=error msg=\"DecryptMasterKey failed: failed to decrypt (tag mismatch)\""));
}

TEST_F(DeviceControlTest, BodiesThatDoNotParseAreLoggedAndChangeNothing) {
  SetStatus("approved");
  RecordingSync sync;
  testing::InlineSessionWork lanes;
  struct Case {
    std::unique_ptr<websocket::MessageHandlerInterface> handler;
    std::string_view body;
    std::string_view message;
  };
  Case cases[] = {
      {std::make_unique<DeviceMetaKey>(device_), R"({"key":42})", "Fail to parse device meta key: "},
      {std::make_unique<DeviceMetaKey>(device_), "", "Fail to parse device meta key: "},
      {std::make_unique<DeviceStatus>(device_), R"({"status":["removed"]})", "Fail to parse device status: "},
      {std::make_unique<Error>(device_), R"({"code":"3"})", "Fail to parse error: "},
      {std::make_unique<NotifyDevice>(device_, &sync), R"({"action":true})", "Fail to parse notify device: "},
      {std::make_unique<GroupChange>(sync), R"({"version":"x"})", "Fail to parse group change: "},
      {std::make_unique<DeviceUpgrade>(
           [](const protocol::DeviceUpgrade&, const base::Signal&) -> base::Result<void> {
             ADD_FAILURE() << "an upgrade that did not parse was started";
             return {};
           },
           lanes),
       R"({"url":1})", "Fail to parse device upgrade: "},
      {std::make_unique<Command>(), R"([1,2])", "Fail to parse command: "},
  };
  for (Case& c : cases) {
    c.handler->Handle(protocol::Body::Of(std::string(c.body)));
    EXPECT_TRUE(Logged("level=error msg=\"" + std::string(c.message))) << c.message;
  }
  EXPECT_TRUE(journal_.empty());
  EXPECT_TRUE(sync.calls.empty());
  EXPECT_TRUE(lanes.lanes.empty()) << "work was queued for a body that did not parse";
  EXPECT_EQ(StoredStatus(), "approved");
  EXPECT_FALSE(flags_.Get(utils::kDeviceStatusReady));
  EXPECT_FALSE(flags_.Get(utils::kMasterKeyReady));
}

TEST_F(DeviceControlTest, DeviceStatusRepliesAreMappedStoredAndAnnounced) {
  struct Case {
    std::string_view current, sent, stored;
    std::vector<std::string> journal;
    std::vector<std::string> activities;
  };
  const Case cases[] = {
      {"init", "updated", "approved", {"track"}, {"agent_approved"}},
      {"staged", "non-updated", "approved", {"track"}, {"agent_approved"}},
      {"approved", "non-updated", "approved", {"track"}, {}},
      {"approved", "approved", "approved", {}, {}},
      {"init", "staged", "staged", {}, {}},
      {"approved", "restricted", "restricted", {}, {}},
      {"approved", "console-removed", "removed", {"record", "quit", "clean", "ignore"}, {}},
      {"approved", "device_uuid_duplicated", "device_uuid_duplicated", {"ignore"}, {}},
      {"init", "something-new", "something-new", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " <- " + std::string(c.sent));
    SetStatus(c.current);
    journal_.clear();
    activity_store_.events.clear();
    flags_.set(false, {utils::kDeviceStatusReady});
    DeviceStatus(device_).Handle(protocol::Body::Of(R"({"status":")" + std::string(c.sent) + "\"}"));
    EXPECT_EQ(StoredStatus(), c.stored);
    EXPECT_EQ(held_status_.GetDeviceStatus(), c.stored);
    EXPECT_EQ(journal_, c.journal);
    EXPECT_EQ(activity_store_.events, c.activities);
    EXPECT_TRUE(flags_.Get(utils::kDeviceStatusReady));
  }
}

TEST_F(DeviceControlTest, AStatusThatCannotBeStoredLeavesTheFlagClear) {
  SetStatus("init");
  status_.refuse = true;
  track_result_ = base::Unexpected(base::Error("open quit_manager: permission denied"));
  DeviceStatus(device_).Handle(protocol::Body::Of(R"({"status":"updated"})"));
  EXPECT_FALSE(flags_.Get(utils::kDeviceStatusReady));
  EXPECT_EQ(StoredStatus(), "init");
  EXPECT_TRUE(Logged("level=error msg=\"quit_manager.Track failed open quit_manager: permission denied\""));
  EXPECT_TRUE(Logged("level=error msg=\"Fail to SetDeviceStatus: read-only file system\""));
}

TEST_F(DeviceControlTest, ErrorCodesHandTheDeviceBack) {
  struct Case {
    int code;
    std::string_view stored;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {3, "removed", {"record", "quit", "ignore", "clean", "close"}},
      {4, "device_uuid_duplicated", {"record", "quit", "ignore", "clean", "close"}},
      {5, "restricted", {"quit"}},
      {0, "approved", {}},
      {6, "approved", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    SetStatus("approved");
    journal_.clear();
    flags_.set(false, {utils::kDeviceStatusReady});
    Error(device_).Handle(protocol::Body::Of(fmt::format(R"({{"code":{},"message":"gone","timestamp":1}})", c.code)));
    EXPECT_EQ(StoredStatus(), c.stored);
    EXPECT_EQ(journal_, c.journal);
    EXPECT_EQ(flags_.Get(utils::kDeviceStatusReady), !c.journal.empty());
  }
  EXPECT_TRUE(Logged("level=warning msg=\"Unknown error code: 0\""));
  EXPECT_TRUE(Logged("level=warning msg=\"Unknown error code: 6\""));
}

TEST_F(DeviceControlTest, AHandBackHappensEvenWhenTheStatusCannotBeStored) {
  SetStatus("approved");
  status_.refuse = true;
  Error(device_).Handle(protocol::Body::Of(R"({"code":3})"));
  EXPECT_EQ(journal_, (std::vector<std::string>{"record", "quit", "ignore", "clean", "close"}));
  EXPECT_FALSE(flags_.Get(utils::kDeviceStatusReady));
  EXPECT_TRUE(Logged("level=error msg=\"SetDeviceStatus: read-only file system\""));
}

TEST_F(DeviceControlTest, NotificationsCloseTheConnectionOrSynchronise) {
  RecordingSync sync;
  for (std::string_view action : {"remove", "approve", "restrict", "unrestrict"}) {
    journal_.clear();
    NotifyDevice(device_, &sync).Handle(protocol::Body::Of(R"({"action":")" + std::string(action) + "\"}"));
    EXPECT_EQ(journal_, (std::vector<std::string>{"close"})) << action;
  }
  journal_.clear();
  for (std::string_view body : {R"({"action":""})", R"({"action":"reboot"})", "{}", "null"}) {
    NotifyDevice(device_, &sync).Handle(protocol::Body::Of(std::string(body)));
  }
  EXPECT_TRUE(journal_.empty());
  EXPECT_TRUE(Logged("level=warning msg=\"Unknown notify action: \""));
  EXPECT_TRUE(Logged("level=warning msg=\"Unknown notify action: reboot\""));
  EXPECT_TRUE(sync.calls.empty());
}

TEST_F(DeviceControlTest, FullSyncNeedsTheVerifierStoreAndASyncService) {
  RecordingSync sync;
  NotifyDevice with_sync(device_, &sync);
  NotifyDevice without_sync(device_, nullptr);

  with_sync.Handle(protocol::Body::Of(R"({"action":"fullsync"})"));  // store not open yet
  EXPECT_TRUE(sync.calls.empty());
  flags_.set(true, {utils::kVerifierStoreReady});
  without_sync.Handle(protocol::Body::Of(R"({"action":"fullsync"})"));  // the start-up tables carry no sync service
  EXPECT_TRUE(sync.calls.empty());
  const std::string refusals = ServiceLog();
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(), '\n'), 2) << refusals;
  EXPECT_TRUE(Logged("level=warning msg=\"verifier DB not ready, no fullsync\""));

  with_sync.Handle(protocol::Body::Of(R"({"action":"fullsync"})"));
  EXPECT_EQ(sync.calls, (std::vector<bool>{false}));
  sync.fail = true;
  with_sync.Handle(protocol::Body::Of(R"({"action":"fullsync"})"));
  EXPECT_TRUE(Logged("level=error msg=\"Fail to do Sync3, lock user.SyncCritical, file lock is locked\""));
  EXPECT_TRUE(journal_.empty());
}

TEST_F(DeviceControlTest, GroupChangesSynchroniseWithTheDirectory) {
  RecordingSync sync;
  GroupChange handler(sync);
  handler.Handle(protocol::Body::Of(R"({"event":"member_added","meta":"","version":3})"));
  sync.fail = true;
  handler.Handle(protocol::Body::Of("null"));
  EXPECT_EQ(sync.calls, (std::vector<bool>{false, false}));
  EXPECT_TRUE(Logged("level=error msg=\"Fail to do Sync, lock user.SyncCritical, file lock is locked\""));
}

TEST_F(DeviceControlTest, UpgradesGoToTheSelfUpdaterOnTheUpgradeLaneWithEveryField) {
  std::vector<protocol::DeviceUpgrade> asked;
  testing::InlineSessionWork lanes;
  DeviceUpgrade handler(
      [&](const protocol::DeviceUpgrade& upgrade, const base::Signal& session_end) -> base::Result<void> {
        EXPECT_EQ(&session_end, &lanes.session_end) << "the download is not abandoned with its session";
        asked.push_back(upgrade);
        return base::Unexpected(base::Error("checksum mismatch"));
      },
      lanes);
  handler.Handle(protocol::Body::Of(
      R"({"major":"1","minor":"0","hotfix":"0","build_number":"00400","url":"https://x/agent.deb","checksum":"0123"})"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(lanes.lanes, std::vector<websocket::Lane>{websocket::Lane::kUpgrade});
  EXPECT_EQ(asked[0].BuildNumber, "00400");
  EXPECT_EQ(asked[0].URL, "https://x/agent.deb");
  EXPECT_EQ(asked[0].Checksum, "0123");
  EXPECT_EQ(asked[0].Major, "1");
  EXPECT_TRUE(Logged("level=error msg=\"Failed to update, checksum mismatch\""));
}

TEST_F(DeviceControlTest, CommandsAndIgnoredChannelsDoNothing) {
  Command().Handle(protocol::Body::Of(R"({"uuid":"c1","script":"rm -rf /","action":"run","timestamp":1})"));
  Dummy().Handle(protocol::Body::Of("anything at all"));
  EXPECT_TRUE(journal_.empty());
  EXPECT_FALSE(Logged("level=error"));
}

// "Alice" matches "alice" because letter case is folded, but "alic" and "alice2" do not match, so
// a shared prefix is not enough. An empty list matches nothing.
TEST(ExistsTest, NamesAreComparedAsTheAccountPlatformDoes) {
  testing::TempRoot root;
  root.Write("etc/group", "sudo:x:27:\nusers:x:100:\n");
  user::platform::UserPlatform accounts(testing::SystemRootOf(root));
  EXPECT_TRUE(exists(accounts, "Alice", {"bob", "alice"}));
  EXPECT_FALSE(exists(accounts, "alice", {"alic", "alice2"}));
  EXPECT_FALSE(exists(accounts, "alice", {}));
}

}  // namespace
}  // namespace z7::handler
