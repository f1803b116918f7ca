#include "lib/service/reporter.h"

#include <thread>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"
#include <nlohmann/json.hpp>

#include "lib/identity/identity.h"
#include "lib/logger/logger.h"
#include "lib/service/periods.h"
#include "test/support/fake_outbound.h"
#include "test/support/service_fakes.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  std::string ServiceLog() const { return ::z7::testing::ReadFile(root_.DataPath("log/service.log")); }
  bool Logged(std::string_view text) const { return ServiceLog().find(text) != std::string::npos; }
  void SetStatus(std::string_view word) {
    root_.WriteData("device_status", word);
    ASSERT_OK(held_status_.ReloadDeviceStatus());
  }

  ::z7::testing::TempRoot root_;
  // Two namespaces are in play: inside z7::service the plain `testing::` finds the service's own
  // fakes, so the shared helpers are spelled ::z7::testing and GoogleTest's names ::testing.
  testing::FakeInventory inventory_;
  ::z7::testing::FakeOutbound cloud_;
  utils::FlagWatcher flags_;
  utils::DeviceStatusHolder held_status_{::z7::testing::DataFolderOf(root_)};
  utils::DeviceStatusStore status_{held_status_};
};

protocol::SystemStatus Status(std::int64_t boot, std::int64_t total, std::int64_t usage, bool encrypted,
                              std::string ip) {
  return {boot, total, usage, encrypted, std::move(ip)};
}

TEST_F(ReporterTest, StatusIsWorthTellingOnlyWhenSomethingChanged) {
  constexpr std::int64_t kGB = 1'000'000'000;
  // Every case below differs from this one in a single field, so a wrong answer points at that
  // field's rule.
  const auto last = Status(1000, 500 * kGB, 100 * kGB, false, "10.0.0.7");
  struct Case {
    std::string_view what;
    protocol::SystemStatus current;
    bool worth;
  };
  const Case cases[] = {
      {"nothing", last, false},
      {"another boot", Status(2000, 500 * kGB, 100 * kGB, false, "10.0.0.7"), true},
      {"another disk size", Status(1000, 501 * kGB, 100 * kGB, false, "10.0.0.7"), true},
      {"usage up 0.5 %", Status(1000, 500 * kGB, 100'500'000'000, false, "10.0.0.7"), false},
      {"usage down 0.5 %", Status(1000, 500 * kGB, 99'500'000'000, false, "10.0.0.7"), false},
      {"usage up 2 %", Status(1000, 500 * kGB, 102 * kGB, false, "10.0.0.7"), true},
      {"usage down 2 %", Status(1000, 500 * kGB, 98 * kGB, false, "10.0.0.7"), true},
      {"encryption", Status(1000, 500 * kGB, 100 * kGB, true, "10.0.0.7"), true},
      {"address", Status(1000, 500 * kGB, 100 * kGB, false, "10.0.0.8"), true},
      {"no address any more", Status(1000, 500 * kGB, 100 * kGB, false, ""), true},
  };
  for (const Case& c : cases) EXPECT_EQ(needUpdateDeviceStatus(last, c.current), c.worth) << c.what;
  EXPECT_TRUE(needUpdateDeviceStatus({}, last));  // the first report of the process
  // 102000000000 / (100000000000 + 1) falls just short of 1.02, so the rate prints as 1.01999 and
  // more digits; the text looked for stops there. The wording is matched letter for letter and
  // must change together with the log call.
  EXPECT_TRUE(Logged("msg=\"storageUsage chagned from 100000000000 to 102000000000, rate: 1.01999"));
}

TEST_F(ReporterTest, SystemInfoCarriesTheInventoryAndTheAgentsVersions) {
  Reporter reporter(inventory_, cloud_, flags_, status_, 1h);
  ASSERT_OK(reporter.reportSystemInfo());
  const auto sent = cloud_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "systemInfo");
  EXPECT_EQ(
      sent[0].body,
      R"({"platform":"Linux","hostname":"pc-7","agentVersion":")" + std::string(identity::kAgentVersion) +
          R"(","agentApiVersion":"0.3.49",)"
          R"("cpuBrand":"Test CPU","cpuPhysicalCores":4,"cpuLogicalCores":8,"memory":17179869184,"uuid":"UUID-1",)"
          R"("serialNumber":"SN-1","os":"Debian GNU/Linux 12","osVersion":"6.1.0","arch":"arm64"})");
}

// A machine without SMBIOS tables is reported all the same, without what the tables hold.
TEST_F(ReporterTest, AMachineWithoutFirmwareTablesIsReportedWithoutTheirSerialAndUuid) {
  inventory_.has_firmware_tables = false;
  Reporter reporter(inventory_, cloud_, flags_, status_, 1h);
  ASSERT_OK(reporter.reportSystemInfo());
  const auto bodies = cloud_.Bodies("systemInfo");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find(R"("uuid":"","serialNumber":"","os":"Debian GNU/Linux 12")"), std::string::npos)
      << bodies[0];
  EXPECT_TRUE(Logged("level=warning msg=\"Failed to get HwIdInfo open sys/firmware/dmi/tables/smbios_entry_point\""));
}

TEST_F(ReporterTest, StatusIsSentOnlyOnChangeAndAFailedQueueingIsNotRetried) {
  Reporter reporter(inventory_, cloud_, flags_, status_, 1h);
  // Nothing has been reported yet, so the first status differs from the default one and goes out.
  EXPECT_EQ(reporter.reportSystemStatus(), true);
  EXPECT_EQ(cloud_.Bodies("systemStatus"),
            (std::vector<std::string>{R"({"uptime":1704164645,"storageTotal":500000000000,)"
                                      R"("storageUsage":100000000000,"diskEncrypted":false,"primaryIp":"10.0.0.7"})"}));
  EXPECT_EQ(reporter.reportSystemStatus(), false);  // unchanged
  // 103 GB against 100 GB is a rate of about 1.03, above the 1.01 limit, so a message is due and
  // its queueing is what fails.
  inventory_.usage = 103'000'000'000;
  cloud_.Refuse(base::Error("websocket timeout"));
  EXPECT_FALSE(reporter.reportSystemStatus().has_value());
  EXPECT_TRUE(Logged("level=error msg=\"Failed to BufferResponse websocket timeout\""));
  cloud_.Accept();
  // The channel accepts again, so false can only come from the comparison: 103 GB was stored as
  // reported before the refused send.
  EXPECT_EQ(reporter.reportSystemStatus(), false);  // the failed one counts as reported
  EXPECT_EQ(cloud_.Bodies("systemStatus").size(), 1u);
}

TEST_F(ReporterTest, AStatusOfferedToAnEndedConversationIsReportedByTheNextOne) {
  websocket::Conversation conversation(100ms);
  Reporter reporter(inventory_, conversation, flags_, status_, 1h);
  conversation.Arm(std::make_shared<testing::FakeConnection>());
  // The conversation is armed and then ended, so the send fails with ErrConversationEnded, the one
  // error after which the reporter puts its previous status back.
  conversation.abort();
  auto lost = reporter.reportSystemStatus();
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Is(websocket::ErrConversationEnded())) << lost.error().message();
  EXPECT_TRUE(Logged("level=error msg=\"Failed to BufferResponse conversation ended\""));

  conversation.Arm(std::make_shared<testing::FakeConnection>());
  EXPECT_EQ(reporter.reportSystemStatus(), true);  // nothing changed, but nothing was reported yet
  // The status that did go out was kept, so the same values are not sent twice.
  EXPECT_EQ(reporter.reportSystemStatus(), false);
}

// Each report stops at its first unanswered question, which is why the log names Hostname for the
// information and Uptime for the status.
TEST_F(ReporterTest, AFailingInventoryQuestionSendsNothing) {
  Reporter reporter(inventory_, cloud_, flags_, status_, 1h);
  inventory_.Fail("no such file");
  EXPECT_FALSE(reporter.reportSystemInfo().has_value());
  EXPECT_FALSE(reporter.reportSystemStatus().has_value());
  EXPECT_TRUE(cloud_.Sent().empty());
  EXPECT_TRUE(Logged("level=error msg=\"Failed to get Hostname no such file\""));
  EXPECT_TRUE(Logged("level=error msg=\"Failed to get Uptime no such file\""));
}

TEST_F(ReporterTest, ASessionReportsAtOnceThenEveryPeriodWhileTheStatusAllowsIt) {
  constexpr auto kPeriod = 100ms;
  Reporter reporter(inventory_, cloud_, flags_, status_, kPeriod);
  SetStatus("restricted");
  base::WaitGroup tasks;
  base::Signal session;
  // Added before the thread starts, as runReporter only calls Done; a later Add could let Wait
  // return too early.
  tasks.Add(1);
  std::thread task([&] { reporter.runReporter(tasks, session); });
  ASSERT_TRUE(cloud_.WaitForCount(2, 2s));  // information and status, whatever the status
  inventory_.boot = 1704200000;             // a change worth telling
  // Three periods give the reporter time for several rounds, so an unchanged count means they were
  // skipped and not merely late.
  std::this_thread::sleep_for(kPeriod * 3);
  EXPECT_EQ(cloud_.Sent().size(), 2u);  // restricted: no periodic report

  SetStatus("approved");
  std::this_thread::sleep_for(kPeriod * 3);
  // The status alone would now allow a report; the ready flag is still missing.
  EXPECT_EQ(cloud_.Sent().size(), 2u);  // the status is not known in this session yet
  flags_.set(true, {utils::kDeviceStatusReady});
  // The changed boot time is still untold: the skipped rounds never reached the comparison, so
  // lastReported_ kept the old value and the next allowed round sends it.
  ASSERT_TRUE(cloud_.WaitForCount(3, 2s));
  EXPECT_EQ(cloud_.Sent()[2].channel, "systemStatus");

  session.Fire();
  tasks.Wait();
  // The stop line is logged after Done, so Wait alone does not ensure it is in the file; the join
  // does.
  task.join();
  EXPECT_TRUE(Logged("msg=\"Report system status start, period: 100ms\""));
  EXPECT_TRUE(Logged("msg=\"Report system status stop\""));
}

TEST(PeriodsTest, ShortOrUnreadablePeriodsMeanTheDefault) {
  ::z7::testing::TempRoot root;
  root.MakeDataFolder();
  struct Case {
    const char* value;  // null: no file
    std::chrono::seconds report, sync;
  };
  // The limit lies between 4, which falls back to the defaults, and 5, which is used. For "3600\n"
  // only the sync column tells: 43200 shows that the line break made the value unreadable, while
  // the report default is 3600 anyway.
  const Case cases[] = {
      {nullptr, 3600s, 43200s},  {"60", 60s, 60s},       {"3", 3600s, 43200s},   {"4", 3600s, 43200s}, {"5", 5s, 5s},
      {"3600\n", 3600s, 43200s}, {"-10", 3600s, 43200s}, {"abc", 3600s, 43200s},
  };
  for (const Case& c : cases) {
    for (const char* key : {"report_status_period", "2way_sync_period"}) {
      // Removes what the case before left, so that a null value really means no file.
      std::filesystem::remove(root.DataPath(key));
      if (c.value != nullptr) root.Write(std::string("var/lib/Velmoran/Z7IdentityAgent/") + key, c.value);
    }
    // Made anew for each case and after both files are in place, so no value from an earlier case
    // can carry over.
    utils::ConfigManager config{::z7::testing::DataFolderOf(root)};
    EXPECT_EQ(StatusReportPeriod(config), c.report) << (c.value ? c.value : "absent");
    EXPECT_EQ(UserSyncPeriod(config), c.sync) << (c.value ? c.value : "absent");
  }
}

// Smaller units are written even when zero, as in 1h0m0s, and larger ones are left out when zero.
// Fractions lose their trailing zeros: 61020 ms is one minute and 1.020 seconds, shown as 1m1.02s.
// Below a second the text changes to milliseconds.
TEST(PeriodsTest, DurationsReadAsTheLogsShowThem) {
  EXPECT_EQ(DurationText(3600s), "1h0m0s");
  EXPECT_EQ(DurationText(43200s), "12h0m0s");
  EXPECT_EQ(DurationText(60s), "1m0s");
  EXPECT_EQ(DurationText(3725s), "1h2m5s");
  EXPECT_EQ(DurationText(5s), "5s");
  EXPECT_EQ(DurationText(1500ms), "1.5s");
  EXPECT_EQ(DurationText(61020ms), "1m1.02s");
  EXPECT_EQ(DurationText(250ms), "250ms");
}

TEST(ArchTest, MachineNamesInTheCloudsNaming) {
  EXPECT_EQ(ArchName("x86_64"), "amd64");
  EXPECT_EQ(ArchName("aarch64"), "arm64");
  EXPECT_EQ(ArchName("i686"), "386");
  EXPECT_EQ(ArchName("armv7l"), "arm");
  // Names without a translation come back unchanged, as here and for mips.
  EXPECT_EQ(ArchName("riscv64"), "riscv64");
  EXPECT_EQ(ArchName("mips"), "mips");
  ::z7::testing::TempRoot root;
  SystemInventory inventory(::z7::testing::SystemRootOf(root));
  // The real inventory is asked here, so the test does not pin which architecture it names, only
  // that it names one.
  EXPECT_FALSE(inventory.Arch().empty());
  EXPECT_EQ(inventory.Platform(), "Linux");
}

}  // namespace
}  // namespace z7::service
