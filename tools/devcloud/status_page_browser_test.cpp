// The status page in a real browser (headless Chromium): it loads from the administration
// endpoint, shows the device, and markup a device put into its host name stays text, so no
// script of a device runs in the administrator's browser.
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/temp_root.h"
#include "test/support/test_keys.h"
#include "tools/devcloud/admin_server.h"
#include "tools/devcloud/dev_cloud.h"
#include "test/support/run_tool.h"

namespace z7::devcloud {
namespace {

using z7::testing::kTestSaltSecret;

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDeviceId = "4c4c4544-0042-3510-8052-b4c04f4e3232";
// Would retitle the page if the browser took it for markup.
constexpr const char* kHostileName = R"(<img src=x onerror="document.title='injected'">)";

TEST(StatusPageInABrowser, ShowsTheDeviceAndKeepsItsTextInert) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  z7::testing::TempRoot root;
  const auto pki = z7::testing::MakeTestPki({"localhost"});
  auto directory = Directory::Parse(R"({"tenant":"demo","users":[{"id":"u-1","username":"alice","password":"pw",
                                        "hashType":"sha256-salt-password","displayName":"Alice & Co"}]})",
                                    "test", kTestSaltSecret);
  ASSERT_OK(directory);
  auto cloud =
      DevCloud::Start(std::move(*directory), {{pki.server_cert_pem, pki.server_key_pem}, "127.0.0.1", 0, root.path()});
  ASSERT_OK(cloud);
  const auto enrolment = tools::EnrolmentRecord{
      "demo", kDeviceId, kHostileName, z7::testing::GenerateRsaKey().public_key_pem, std::vector<std::uint8_t>(32, 1)};
  ASSERT_OK((*cloud)->Enrol(enrolment, false));
  ASSERT_OK((*cloud)->Apply(kDeviceId, DeviceAction::kApprove));
  auto admin = AdminServer::Start(**cloud, "token", 0, root.Path("admin.sock"));
  ASSERT_OK(admin);

  // As root Chromium runs only without its sandbox; headless, it prints the DOM it built.
  const auto run = testing::RunTool(
      "/usr/bin/timeout", {"120", kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--user-data-dir=" + root.Path("chromium"), "--virtual-time-budget=3000", "--dump-dom",
                           "http://127.0.0.1:" + std::to_string((*admin)->port()) + "/"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("<title>Development cloud: demo</title>"));
  EXPECT_THAT(run.out, HasSubstr(kDeviceId));
  EXPECT_THAT(run.out, HasSubstr("<b class=\"status\">approved</b>"));
  EXPECT_THAT(run.out, HasSubstr("not connected"));
  EXPECT_THAT(run.out, HasSubstr("Alice &amp; Co"));
  EXPECT_THAT(run.out, HasSubstr("&lt;img src=x onerror="));
  EXPECT_THAT(run.out, Not(HasSubstr("<img"))) << "a device's host name became an element";
  EXPECT_THAT(run.out, Not(HasSubstr("injected</title>")));
}

}  // namespace
}  // namespace z7::devcloud
