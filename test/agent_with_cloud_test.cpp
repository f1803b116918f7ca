#include "test/agent_with_cloud_test.h"

#include <signal.h>

#include <filesystem>
#include <map>

#include "lib/identity/identity.h"
#include "test/support/build_tree.h"
#include "test/support/pc_fixture.h"
#include "test/support/temp_root.h"

namespace z7::testing {

using Clock = std::chrono::steady_clock;

void AgentWithCloudTest::SetUpTestSuite() {
  secrets_ = new DeviceSecrets();
  pki_ = new TestPki(MakeTestPki({"localhost"}));
}

void AgentWithCloudTest::SetUp() {
  cloud_ = std::make_unique<TestCloud>(
      TestCloudOptions{pki_->server_cert_pem, pki_->server_key_pem, secrets_->device_key.public_key_pem});
  root_.Write("ca.pem", pki_->ca_cert_pem);
}

void AgentWithCloudTest::TearDown() {
  if (agent_ && agent_->Running()) Kill();
}

void AgentWithCloudTest::Install(std::string_view status, const std::string& domain) {
  if (!std::filesystem::exists(root_.Path("sys/class/block"))) WritePc(root_);
  WriteInventory(root_);
  root_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n" + std::string(kServiceAccountPasswdLine));
  root_.Write("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n");
  root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\n");
  InstallEnrolledAgent(root_, *secrets_, status, domain.empty() ? "localhost:" + std::to_string(cloud_->port()) : domain);
}

void AgentWithCloudTest::MarkOwnVersionInstalled() const { root_.WriteData("agent_version", identity::kAgentVersion); }

void AgentWithCloudTest::ReplaceCloud() {
  cloud_ = std::make_unique<TestCloud>(
      TestCloudOptions{pki_->server_cert_pem, pki_->server_key_pem, secrets_->device_key.public_key_pem});
  root_.WriteData("domain", "localhost:" + std::to_string(cloud_->port()));
}

void AgentWithCloudTest::AnswerStartUp(std::string_view status) {
  cloud_->AnswerOn("deviceMetaKey", MetaKeyBody(*secrets_));
  cloud_->AnswerOn("deviceStatus", R"({"status":")" + std::string(status) + "\"}");
}

void AgentWithCloudTest::Start(int timescale) {
  agent_.reset();  // the previous run first: it removes its output file
  agent_ = std::make_unique<AgentProcess>(
      z7::testing::InBuildTree(Z7_AGENT_PATH), root_.path(),
      std::map<std::string, std::string>{{"SSL_CERT_FILE", root_.Path("ca.pem")},
                                         {"VELMZ7IA_TEST_TIMESCALE", std::to_string(timescale)}});
}

std::optional<int> AgentWithCloudTest::Stop() {
  agent_->Signal(SIGTERM);
  return agent_->WaitExit(kStopBound);
}

void AgentWithCloudTest::Kill() {
  agent_->Signal(SIGKILL);
  (void)agent_->WaitExit(kStopBound);
  EXPECT_FALSE(agent_->Running());
}

std::string AgentWithCloudTest::ServiceLog() const { return ReadFile(root_.DataPath("log/service.log")); }

bool AgentWithCloudTest::LogSays(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(root_.DataPath("log/service.log"), text, timeout);
}

bool AgentWithCloudTest::Send(std::string_view channel, std::string_view body) { return cloud_->SendOn(channel, body); }

std::optional<nlohmann::json> AgentWithCloudTest::Next(std::string_view channel, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto frame = cloud_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frame) break;
    auto envelope = nlohmann::json::parse(*frame, nullptr, false);
    if (!envelope.is_discarded() && envelope["channel"] == channel) return std::move(envelope["data"]);
  }
  return std::nullopt;
}

}  // namespace z7::testing
