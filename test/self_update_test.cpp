// The agent executable takes a "deviceUpgrade" from the cloud: it downloads the package from
// a local HTTPS server, checks it and starts the installer (a stand-in dpkg in the system
// root) exactly once.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/agent_process.h"
#include "test/support/build_tree.h"
#include "test/support/enrolled_device.h"
#include "test/support/file_server.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7 {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;

constexpr std::string_view kPackage = "!<arch>\ndebian-binary   a package of the next agent build\n";
constexpr std::string_view kPackageMd5 = "50e31811c04acdf2e88aabd00dc8875c";

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = testing::MakeTestPki({"localhost"});
    root_.Write("ca.pem", pki_.ca_cert_pem);
    cloud_ = std::make_unique<testing::TestCloud>(
        testing::TestCloudOptions{pki_.server_cert_pem, pki_.server_key_pem, device_.device_key.public_key_pem});
    const testing::FileServerTls tls{pki_.server_cert_pem, pki_.server_key_pem};
    files_ = std::make_unique<testing::FileServer>(&tls);
    files_->Serve("/agent.deb", {testing::FileServer::Kind::kBody, 200, std::string(kPackage)});

    // The PC and the data folder of an installed, staged device.
    testing::WritePc(root_);
    root_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\nvelmz7iaaccount:x:990:990::/nonexistent:/bin/false\n");
    testing::InstallEnrolledAgent(root_, device_, "staged", "127.0.0.1:" + std::to_string(cloud_->port()));

    // The installer: a stand-in dpkg that notes each start.
    root_.Write("usr/bin/dpkg", "#!/bin/sh\necho \"$*\" >> '" + root_.Path("dpkg.starts") + "'\n");
    ASSERT_EQ(::chmod(root_.Path("usr/bin/dpkg").c_str(), 0755), 0);
  }
  // Answers the device's frames until it asks on `channel`; then answers with `data`.
  bool Answer(std::string_view channel, const nlohmann::json& data) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frame = cloud_->Receive(1s);
      if (!frame) continue;
      const auto message = nlohmann::json::parse(*frame, nullptr, false);
      if (message.is_object() && message.value("channel", "") == channel) {
        return cloud_->Send(nlohmann::json{{"channel", channel}, {"data", data}}.dump());
      }
    }
    return false;
  }
  std::string Log() const { return root_.DataPath("log/service.log"); }

  testing::TempRoot root_;
  testing::DeviceSecrets device_;
  testing::TestPki pki_;
  std::unique_ptr<testing::TestCloud> cloud_;
  std::unique_ptr<testing::FileServer> files_;
};

TEST_F(SelfUpdateTest, DeviceUpgradeDownloadsChecksAndStartsTheInstallerOnce) {
  testing::AgentProcess agent(z7::testing::InBuildTree(Z7_AGENT_PATH), root_.path(),
                              {{"SSL_CERT_FILE", root_.Path("ca.pem")}});
  ASSERT_TRUE(cloud_->WaitForDevice(30s).has_value()) << ReadFile(Log());
  ASSERT_TRUE(Answer("deviceMetaKey", nlohmann::json::parse(testing::MetaKeyBody(device_))));
  ASSERT_TRUE(Answer("deviceStatus", {{"status", "staged"}})) << ReadFile(Log());

  // The upgrade channel is routed once the session's start-up phase is over; until then
  // messages on it are dropped. An upgrade to the running build does nothing but say so,
  // which shows that the route is in place.
  const std::string url = files_->base_url() + "/agent.deb";
  const std::string same = nlohmann::json{{"channel", "deviceUpgrade"},
                                          {"data", {{"build_number", "343"}, {"url", url}, {"checksum", kPackageMd5}}}}
                               .dump();
  bool routed = false;
  for (int probe = 0; probe < 150 && !routed; ++probe) {
    ASSERT_TRUE(cloud_->Send(same));
    routed = testing::WaitForText(Log(), "deviceUpgrade version is the same as current version 343", 200ms);
  }
  ASSERT_TRUE(routed) << ReadFile(Log());

  const nlohmann::json upgrade = {{"major", "1"}, {"minor", "0"}, {"hotfix", "1"}, {"build_number", "00344"},
                                  {"url", url}, {"checksum", kPackageMd5}};
  ASSERT_TRUE(cloud_->Send(nlohmann::json{{"channel", "deviceUpgrade"}, {"data", upgrade}}.dump()));
  ASSERT_TRUE(testing::WaitForText(Log(), "RunInstaller '", 30s)) << ReadFile(Log());
  // The stand-in notes its start just after it runs; wait for that, not for a fixed time.
  ASSERT_TRUE(testing::WaitForText(root_.Path("dpkg.starts"), "\n", 30s));
  agent.Signal(SIGTERM);
  EXPECT_TRUE(agent.WaitExit(10s).has_value());

  EXPECT_THAT(ReadFile(root_.Path("dpkg.starts")),
              ::testing::MatchesRegex("--force-confdef --force-confold -i .*/installers/installer-[0-9a-f]+\\.deb\n"));
  EXPECT_EQ(files_->requests("/agent.deb"), 1);
  EXPECT_THAT(ReadFile(Log()), ::testing::HasSubstr("deviceUpgrade from '343' to '344'"));
}

}  // namespace
}  // namespace z7
