// The agent executable as a service manager runs it: start-up under a temporary system root,
// status transitions, which worker threads run, and the stop.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/identity/identity.h"
#include "test/support/agent_process.h"
#include "test/support/build_tree.h"
#include "test/support/datagram_socket.h"
#include "test/support/locking_child.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::BindDatagramSocket;
using testing::ReadFile;
using testing::WaitForText;

constexpr auto kStartTimeout = 10s;

constexpr auto kStopBound = 5000ms;

class AgentTest : public ::testing::Test {
 public:
  // A PC and the data folder the package installer laid down on it.
  void Install(std::string_view status, const testing::PcFixture& pc = {}) {
    if (!std::filesystem::exists(root_.Path("sys"))) testing::WritePc(root_, pc);
    root_.MakeDataFolder();
    root_.WriteData("device_signature", testing::StoredSignature(pc));
    root_.WriteData("device_status", status);
    root_.WriteData("tenant", "acme");
    root_.WriteData("domain", "127.0.0.1:1");  // nothing listens: no test reaches out
    root_.WriteData("config_version", "6");
  }
  std::string ServiceLog() const { return root_.DataPath("log/service.log"); }
  std::string Status() const { return ReadFile(root_.DataPath("device_status")); }

  AgentProcess& Start(const std::map<std::string, std::string>& env = {},
                      testing::StandardStreams streams = testing::StandardStreams::kCaptured) {
    agent_.reset();  // the previous run first: it removes its output file
    agent_ = std::make_unique<AgentProcess>(z7::testing::InBuildTree(Z7_AGENT_PATH), root_.path(), env, streams);
    return *agent_;
  }
  bool LogSays(const std::string& text, std::chrono::milliseconds timeout = kStartTimeout) {
    return WaitForText(ServiceLog(), text, timeout);
  }
  // The same for a line written after the log had `offset` bytes.
  bool LogSaysAfter(size_t offset, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (ReadFile(ServiceLog()).find(text, offset) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  size_t LogSize() const { return ReadFile(ServiceLog()).size(); }
  // SIGKILL, and waits until the process is gone.
  void KillAgent() {
    agent_->Signal(SIGKILL);
    (void)agent_->WaitExit(kStopBound);
    ASSERT_FALSE(agent_->Running());
  }
  // Kills the agent when the scope ends: it inherited the release pipe of a locking child,
  // which would otherwise wait for it for ever.
  struct AgentGone {
    AgentTest& test;
    ~AgentGone() {
      if (test.agent_ && test.agent_->Running()) test.KillAgent();
    }
  };
  // Waits until the named worker threads all run.
  bool ThreadsRun(std::initializer_list<const char*> names) {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      const auto threads = agent_->ThreadNames();
      bool all = true;
      for (const char* name : names) all = all && threads.contains(name);
      if (all) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Waits until the start-up thread has returned (the process itself keeps running).
  bool StartUpEnded() {
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (agent_->ThreadNames().contains("z7-startup")) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // SIGTERM, then the exit status if the agent ended within the stop bound.
  std::optional<int> StopAgent() {
    agent_->Signal(SIGTERM);
    return agent_->WaitExit(kStopBound);
  }

  testing::TempRoot root_;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(AgentTest, NewlyInstalledBecomesRebootNeededAndStopLeavesInit) {
  Install("newly_installed");
  root_.WriteData("installers/old.deb", "left over from a self-update");
  Start();
  ASSERT_TRUE(LogSays("Service start with status 'newly_installed'")) << agent_->Stdout();
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
  EXPECT_EQ(Status(), "reboot_needed");
  EXPECT_FALSE(std::filesystem::exists(root_.DataPath("installers")));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.DataPath("random.db")));
  EXPECT_TRUE(std::filesystem::is_regular_file(root_.DataPath("activity.db")));

  EXPECT_EQ(StopAgent(), 0);
  EXPECT_EQ(Status(), "init");
}

TEST_F(AgentTest, RebootNeededBecomesInitAtStart) {
  Install("reboot_needed");
  Start();
  ASSERT_TRUE(LogSays("Service start with status 'reboot_needed'"));
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
  EXPECT_EQ(Status(), "init");
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_EQ(Status(), "init");
}

TEST_F(AgentTest, HandedBackDevicesRunOnlyThePipeThread) {
  for (const char* status : {"removed", "uninstalling", "device_uuid_duplicated", "device_signature_changed"}) {
    SCOPED_TRACE(status);
    std::filesystem::remove_all(root_.path() + "/var");
    Install(status);
    Start();
    ASSERT_TRUE(LogSays(std::string("Device status: ") + status)) << agent_->Stdout();
    ASSERT_TRUE(ThreadsRun({"z7-pipe"}));
    const auto threads = agent_->ThreadNames();
    EXPECT_FALSE(threads.contains("z7-cloud"));
    EXPECT_FALSE(threads.contains("z7-sync"));
    EXPECT_EQ(StopAgent(), 0);
    EXPECT_EQ(Status(), status);
  }
}

TEST_F(AgentTest, ServiceLogHasTheBannersInCRLFLines) {
  Install("approved");
  Start();
  ASSERT_TRUE(LogSays("[ipcThread] start"));
  ASSERT_EQ(StopAgent(), 0);

  const std::string log = ReadFile(ServiceLog());
  const std::string lines[] = {
      "msg=\"====== Start service: " + std::string(identity::kAgentVersion) + " ======\" func=run file=\"program.cpp:",
      "msg=ReloadDeviceStatus func=ReloadDeviceStatus",
      "msg=\"Service start with status 'approved'\"",
      "msg=\"[ipcThread] start\"",
      "msg=\"Service stopping ...\" func=Stop",
      "msg=\"[ipcThread] stopped\"",
      "msg=\"====== Stop service: " + std::string(identity::kAgentVersion) + " ======\" func=Stop",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  EXPECT_EQ(log.find("stopping service timeout"), std::string::npos);
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', end + 1)) {
    ASSERT_TRUE(end > 0 && log[end - 1] == '\r') << "line without CR LF ending at byte " << end;
  }
  EXPECT_NE(ReadFile(root_.DataPath("log/stderr.txt")).find("Init at "), std::string::npos);
}

TEST_F(AgentTest, StartUpStopsAtTheMissingPieceAndTheProcessStaysUp) {
  struct Case {
    const char* what;
    std::function<void(AgentTest&)> prepare;
    std::string message;
    bool in_service_log;
  };
  const Case cases[] = {
      {"no data folder", [](AgentTest&) {}, "msg=\"InitStdErrFile failed\"", false},
      {"no log folder",
       [](AgentTest& t) {
         t.Install("approved");
         std::filesystem::remove_all(t.root_.DataPath("log"));
       },
       "msg=\"InitStdErrFile failed\"", false},
      {"no device_status",
       [](AgentTest& t) {
         t.Install("approved");
         std::filesystem::remove(t.root_.DataPath("device_status"));
       },
       "msg=\"ReloadDeviceStatus failed (open ", true},
      {"random.db unusable",
       [](AgentTest& t) {
         t.Install("approved");
         std::filesystem::create_directories(t.root_.DataPath("random.db"));
       },
       "msg=\"Unable to init random db (open '", true},
      {"activity.db unusable",
       [](AgentTest& t) {
         t.Install("approved");
         std::filesystem::create_directories(t.root_.DataPath("activity.db"));
       },
       "msg=\"Unable to init activity db (open '", true},
      {"unknown configuration layout",
       [](AgentTest& t) {
         t.Install("approved");
         t.root_.WriteData("config_version", "7");
       },
       "msg=\"updater.ConfigUpdater failed (Updater find no path)\"", true},
      {"no device_signature",
       [](AgentTest& t) {
         t.Install("approved");
         std::filesystem::remove(t.root_.DataPath("device_signature"));
       },
       "msg=\"checkDeviceSignature failed (open " + root_.DataPath("device_signature"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.path() + "/var");
    c.prepare(*this);
    Start();
    if (c.in_service_log) {
      ASSERT_TRUE(LogSays(c.message)) << ReadFile(ServiceLog());
    } else {
      ASSERT_TRUE(WaitForText(root_.path() + ".stdout", c.message, kStartTimeout)) << agent_->Stdout();
      EXPECT_NE(agent_->Stdout().find("level=error"), std::string::npos);
    }
    ASSERT_TRUE(StartUpEnded());
    EXPECT_TRUE(agent_->Running());
    EXPECT_FALSE(agent_->ThreadNames().contains("z7-pipe"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(StopAgent(), 0);
    // Nothing to wait for: well below the 5 s the stop grants running workers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
}

TEST_F(AgentTest, NewMainboardHandsThePCBackOnceAndTheNextStartFindsNoChange) {
  Install("approved");
  root_.Write("sys/class/dmi/id/product_uuid", "00112233-4455-6677-8899-AABBCCDDEEFF\n");
  Start();
  ASSERT_TRUE(LogSays("Service start with status 'approved'"));
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));  // the status read before the check decides
  EXPECT_EQ(Status(), "device_signature_changed");
  EXPECT_EQ(StopAgent(), 0);
  const std::string first_log = ReadFile(ServiceLog());
  EXPECT_NE(first_log.find("msg=\"new: {1 00112233-4455-6677-8899-aabbccddeeff [S4EWNX0R123456] ["), std::string::npos)
      << first_log;
  EXPECT_NE(ReadFile(root_.DataPath("device_signature")).find("\"bios_uuid\":\"00112233-4455-6677-8899-aabbccddeeff\""),
            std::string::npos);

  Start();
  ASSERT_TRUE(LogSays("Device status: device_signature_changed"));
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_EQ(Status(), "device_signature_changed");
  EXPECT_EQ(ReadFile(ServiceLog()).find("SetDeviceStatus", first_log.size()), std::string::npos);
}

// The hand-back after a signature change waits for the account section, which another
// process holds: a stop in the middle of that wait still ends the process within the bound.
TEST_F(AgentTest, StopWhileTheHandBackWaitsForTheAccountSection) {
  Install("approved");
  root_.Write("sys/class/dmi/id/product_uuid", "00112233-4455-6677-8899-AABBCCDDEEFF\n");
  testing::LockingChild other_process(root_.DataPath("Z7IdentityAgentUserSync"));
  Start();
  ASSERT_TRUE(LogSays("SetDeviceStatus device_signature_changed")) << ReadFile(ServiceLog());
  EXPECT_EQ(StopAgent(), 0);  // ended, and within the bound
  EXPECT_EQ(ReadFile(ServiceLog()).find("[ipcThread] start"), std::string::npos);
}

// A hand-back that a kill cuts short is finished by the next start, and a step that
// completed is not run again.
TEST_F(AgentTest, AHandBackCutShortByAKillIsFinishedByTheNextStartAndNothingTwice) {
  const std::string kAnnDisabled = "ann:!$6$salt$hash:19000:0:99999:7::1:\n";
  const auto ann_enabled = [&] {
    return ReadFile(root_.Path("etc/shadow")).find("\nann:$6$salt$hash:") != std::string::npos;
  };
  const std::string record = root_.DataPath("hand_back");
  Install("approved");
  root_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n" +
                                std::string(testing::kServiceAccountPasswdLine));
  root_.Write("etc/group", "root:x:0:\nsudo:x:27:ann\nusers:x:100:\n");
  root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\n" + kAnnDisabled);
  root_.WriteData("data/verifier.db", "the directory's verifiers");
  root_.Write("sys/class/dmi/id/product_uuid", "00112233-4455-6677-8899-AABBCCDDEEFF\n");

  {  // killed while the hand-back waits for the account section
    testing::LockingChild accounts(root_.DataPath("Z7IdentityAgentUserSync"));
    const AgentGone gone{*this};  // before the lock is let go, also when an assertion fails
    Start();
    ASSERT_TRUE(LogSays("SetDeviceStatus device_signature_changed")) << ReadFile(ServiceLog());
    std::this_thread::sleep_for(300ms);
    KillAgent();
  }
  EXPECT_EQ(Status(), "device_signature_changed");
  EXPECT_FALSE(ann_enabled());
  EXPECT_EQ(ReadFile(record), R"({"quit":true,"wipe":true})");

  {  // the next start hands back, and is killed while the wipe waits for the store section
    testing::LockingChild stores(root_.DataPath("Z7IdentityAgentDBSync"));
    const AgentGone gone{*this};
    const size_t before = LogSize();
    Start();
    ASSERT_TRUE(LogSaysAfter(before, "finishing the hand-back: quit due, wipe due")) << ReadFile(ServiceLog());
    ASSERT_TRUE(WaitForText(record, R"("quit":false)", kStartTimeout)) << ReadFile(ServiceLog());
    KillAgent();
  }
  EXPECT_TRUE(ann_enabled());
  EXPECT_TRUE(std::filesystem::exists(root_.DataPath("data/verifier.db")));
  // The administrator locks ann again on purpose: no later start may undo that.
  root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\n" + kAnnDisabled);

  size_t before = LogSize();
  Start();  // finishes the wipe alone
  ASSERT_TRUE(LogSaysAfter(before, "finishing the hand-back: quit done, wipe due")) << ReadFile(ServiceLog());
  ASSERT_TRUE(LogSaysAfter(before, "Device status: device_signature_changed"));
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_FALSE(std::filesystem::exists(root_.DataPath("data/verifier.db")));
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_FALSE(ann_enabled());

  before = LogSize();
  Start();  // nothing is left to do
  ASSERT_TRUE(LogSaysAfter(before, "Device status: device_signature_changed"));
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_EQ(ReadFile(ServiceLog()).find("hand-back", before), std::string::npos);
  EXPECT_FALSE(ann_enabled());
}

TEST_F(AgentTest, UnwritableLogLosesLinesButNotTheService) {
  Install("approved");
  std::filesystem::create_directories(ServiceLog());  // a folder where the log file should be
  Start();
  const std::string stderr_file = root_.DataPath("log/stderr.txt");
  ASSERT_TRUE(WaitForText(stderr_file, "Failed to open log at '" + ServiceLog() + "'\r\n", kStartTimeout));
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(AgentTest, UnreadableDeviceKeyRecordEndsTheStartUp) {
  Install("approved");
  root_.WriteData("k2", R"({"version":2,"s":"not Base64"})");
  Start();
  ASSERT_TRUE(LogSays("level=error msg=\"key2 Init failed (k2 field s: illegal base64 data at input byte"));
  EXPECT_EQ(ReadFile(ServiceLog()).find("ReloadDeviceStatus"), std::string::npos);
  EXPECT_FALSE(agent_->ThreadNames().contains("z7-pipe"));
  EXPECT_EQ(StopAgent(), 0);
}

// Under systemd the journal's socket is there: errors reach it too, with their component, and
// service.log keeps them as well.
TEST_F(AgentTest, ErrorsAlsoReachTheJournalWithTheirComponent) {
  std::filesystem::create_directories(root_.Path("run/systemd/journal"));
  const int journal = BindDatagramSocket(root_.Path("run/systemd/journal/socket"));
  ASSERT_GE(journal, 0);

  Install("approved");
  root_.WriteData("k2", R"({"version":2,"s":"not Base64"})");
  Start();
  ASSERT_TRUE(LogSays("level=error msg=\"key2 Init failed"));
  std::string entries;
  char buffer[8192];
  for (ssize_t n; entries.find("MESSAGE=key2 Init failed") == std::string::npos &&
                  (n = ::recv(journal, buffer, sizeof buffer, 0)) > 0;) {
    entries.append(buffer, static_cast<size_t>(n)).append("\n--\n");
  }
  ::close(journal);
  EXPECT_THAT(entries, ::testing::ContainsRegex("PRIORITY=3\nSYSLOG_IDENTIFIER=Z7IdentityAgent\nCOMPONENT=lib_[a-z_]+\n"
                                                "MESSAGE=key2 Init failed"));
  EXPECT_EQ(entries.find("MESSAGE======= Start service"), std::string::npos) << "info entries stay in service.log";
  EXPECT_EQ(StopAgent(), 0);
}

TEST_F(AgentTest, DataFolderOfLayoutTwoIsMigratedAtStart) {
  Install("approved");
  root_.Write("run/udev/data/b8:2", "E:ID_FS_UUID=2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b\n");
  std::filesystem::create_directories(root_.DataPath("data"));
  root_.WriteData("config_version", "2");
  root_.WriteData("key2", std::string(32, 'k'));
  root_.WriteData("private.key", "MIIEowIBAAKCAQEA-plain");
  Start();
  ASSERT_TRUE(LogSays("Update ConfigUpdater success from 2 to 6")) << ReadFile(ServiceLog());
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
  EXPECT_EQ(ReadFile(root_.DataPath("config_version")), "6");
  EXPECT_TRUE(ReadFile(root_.DataPath("k2")).starts_with(R"({"version":1,"b":")"));
  EXPECT_EQ(ReadFile(root_.DataPath("private.key")).find("MIIE"), std::string::npos);
  EXPECT_EQ(StopAgent(), 0);
}

// Two common machines whose root disk is not the plain case: a btrfs root (an anonymous
// device number, the partition named only by the mount source) whose volume identity keys
// the migration, and a virtual machine's disk that reports no serial number.
TEST_F(AgentTest, StartsOnABtrfsRootAndOnASerialLessVirtioDisk) {
  const struct {
    const char* what;
    testing::PcFixture pc;
    bool migrate;
  } cases[] = {
      {"btrfs on NVMe", {.root_disk = testing::RootDisk::kNvmeBtrfs}, true},
      {"virtio disk without serial", {.disk_serial = "", .root_disk = testing::RootDisk::kVirtioExt4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root_.path() + "/var");
    std::filesystem::remove_all(root_.path() + "/sys");
    std::filesystem::remove_all(root_.path() + "/run");
    Install("approved", c.pc);
    if (c.migrate) {
      std::filesystem::create_directories(root_.DataPath("data"));
      root_.WriteData("config_version", "2");
      root_.WriteData("key2", std::string(32, 'k'));
      root_.WriteData("private.key", "MIIEowIBAAKCAQEA-plain");
    }
    const std::string stored = ReadFile(root_.DataPath("device_signature"));
    Start();
    ASSERT_TRUE(LogSays("Service start with status 'approved'")) << ReadFile(ServiceLog());
    ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
    EXPECT_EQ(StopAgent(), 0);
    const std::string log = ReadFile(ServiceLog());
    EXPECT_EQ(Status(), "approved") << log;
    EXPECT_EQ(log.find("checkDeviceSignature failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("GetSystemVolumeUuid failed"), std::string::npos) << log;
    if (c.migrate) {
      EXPECT_NE(log.find("Update ConfigUpdater success from 2 to 6"), std::string::npos) << log;
    }
    const std::string disk_entry = "\"disk_uuids\":[\"" + c.pc.disk_serial + "\"]";
    EXPECT_NE(stored.find(disk_entry), std::string::npos) << stored;
    EXPECT_NE(ReadFile(root_.DataPath("device_signature")).find(disk_entry), std::string::npos);
  }
}

// Started with descriptors 0, 1 and 2 closed, the agent holds them on /dev/null before it
// opens anything, so standard error is the stderr.txt file and no store or log takes 0-2.
// Everything it creates in the data folder is private to its owner.
TEST_F(AgentTest, ClosedStandardDescriptorsAndPrivateFiles) {
  Install("newly_installed");
  std::set<std::string> installed;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.DataFolder())) {
    installed.insert(entry.path().string());
  }
  Start({}, testing::StandardStreams::kClosed);
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"})) << ReadFile(ServiceLog());
  EXPECT_EQ(agent_->DescriptorTarget(0), "/dev/null");
  EXPECT_EQ(agent_->DescriptorTarget(1), "/dev/null");
  EXPECT_EQ(agent_->DescriptorTarget(2), root_.DataPath("log/stderr.txt"));
  EXPECT_EQ(StopAgent(), 0);
  EXPECT_NE(ReadFile(root_.DataPath("log/stderr.txt")).find("Init at "), std::string::npos);
  EXPECT_NE(ReadFile(ServiceLog()).find("====== Stop service"), std::string::npos);

  std::vector<std::string> created;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.DataFolder())) {
    if (!entry.is_regular_file() || installed.contains(entry.path().string())) continue;
    created.push_back(entry.path().string());
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms(0600)) << entry.path();
  }
  for (const char* name : {"random.db", "activity.db", "log/service.log", "log/stderr.txt"}) {
    EXPECT_NE(std::find(created.begin(), created.end(), root_.DataPath(name)), created.end()) << name;
  }
  EXPECT_EQ(std::filesystem::status(root_.DataPath("log")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST_F(AgentTest, InterruptFromTheConsoleStopsTheService) {
  Install("approved");
  Start();
  ASSERT_TRUE(ThreadsRun({"z7-pipe", "z7-cloud", "z7-sync"}));
  agent_->Signal(SIGINT);
  EXPECT_EQ(agent_->WaitExit(kStopBound), 0);
  EXPECT_TRUE(LogSays("====== Stop service: " + std::string(identity::kAgentVersion) + " ======", 0ms));
}

TEST_F(AgentTest, ReportsReadinessAndStoppingToSystemd) {
  const std::string socket_path = root_.Path("notify.sock");
  const int sock = BindDatagramSocket(socket_path);
  ASSERT_GE(sock, 0);
  auto receive = [&] {
    char buffer[256] = {};
    const ssize_t n = ::recv(sock, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  };

  Install("approved");
  Start({{"NOTIFY_SOCKET", socket_path}});
  EXPECT_EQ(receive(), "READY=1");
  agent_->Signal(SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(agent_->WaitExit(kStopBound), 0);
  ::close(sock);
}

}  // namespace
}  // namespace z7
