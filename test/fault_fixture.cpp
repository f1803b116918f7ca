/*
 * Builds a PC under a temporary root, runs the agent executable on it and plays its cloud, so that
 * a test drives both ends. Install lays down the files the agent reads, AnswerStartUp loads the
 * cloud's replies, and Start launches the process, so a test makes these calls in that order. From
 * then on Send and Next exchange JSON envelopes through the cloud, while ServiceLog and LogSays
 * read the log under the same root. The process counts and the small tmpfs work independently of
 * that fixture.
 */
#include "test/fault_fixture.h"

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test/support/pc_fixture.h"

namespace z7::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessCounts CountsOf(pid_t pid) {
  ProcessCounts counts;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) counts.threads = std::stoi(line.substr(8));
    if (line.starts_with("VmRSS:")) counts.rss_kb = std::stol(line.substr(6));
  }
  // Listing with an error code keeps a process that exits midway from throwing: the loop ends and
  // the counts gathered so far are returned. A pid that is already gone gives zeros.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++counts.fds;
  }
  return counts;
}

SmallFileSystem::SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
  std::filesystem::create_directories(path_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // A lazy unmount succeeds even while a process still holds files open there; a plain one would
  // fail with EBUSY.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallFileSystem::Fill() {
  // Needs a mounted file system, otherwise the filler grows on the disk beneath. Appending lets a
  // later call take up space freed since.
  std::ofstream filler(path_ + "/filler", std::ios::binary | std::ios::app);
  const std::string block(4096, 'f');
  // Flushing each block brings the out-of-space error to the stream at once, which ends the loop.
  // With 1 MiB, that is after at most 256 blocks.
  while (filler.write(block.data(), block.size()) && filler.flush()) {
  }
}

void SmallFileSystem::Free() { std::filesystem::remove(path_ + "/filler"); }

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

void AgentWithCloudTest::Install(std::string_view status) {
  // A second Install on the same root keeps the PC tree but rewrites the accounts and agent data
  // below, so a test adds its own accounts afterwards.
  if (!std::filesystem::exists(root_.Path("sys/class/block"))) WritePc(root_);
  WriteInventory(root_);
  root_.MakeDataFolder();
  root_.Write("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nvelmz7iaaccount:x:990:990::/nonexistent:/usr/sbin/nologin\n");
  root_.Write("etc/group", "root:x:0:\nsudo:x:27:\nusers:x:100:\n");
  root_.Write("etc/shadow", "root:*:19000:0:99999:7:::\n");
  std::filesystem::create_directories(root_.DataPath("data"));
  WriteData("device_signature", StoredSignature());
  WriteData("device_status", status);
  WriteData("tenant", "acme");
  // The port is that of the current cloud, so a replaced cloud needs a new Install.
  WriteData("domain", "localhost:" + std::to_string(cloud_->port()));
  WriteData("config_version", "6");
  WriteData("agent_version", "1.0.0-00343");  // no upgrade activity of its own
  Enroll(root_, *secrets_);
}

void AgentWithCloudTest::WriteData(std::string_view name, std::string_view content) const {
  root_.Write("var/lib/Velmoran/Z7IdentityAgent/" + std::string(name), content);
}

void AgentWithCloudTest::AnswerStartUp(std::string_view status) {
  cloud_->AnswerOn("deviceMetaKey", MetaKeyBody(*secrets_));
  cloud_->AnswerOn("deviceStatus", R"({"status":")" + std::string(status) + "\"}");
}

void AgentWithCloudTest::Start(int timescale) {
  agent_.reset();  // the previous run first: it removes its output file
  agent_ = std::make_unique<AgentProcess>(
      Z7_AGENT_PATH, root_.path(),
      std::map<std::string, std::string>{{"SSL_CERT_FILE", root_.Path("ca.pem")},
                                         {"VELMZ7IA_TEST_TIMESCALE", std::to_string(timescale)}});
}

std::optional<int> AgentWithCloudTest::Stop() {
  agent_->Signal(SIGTERM);
  return agent_->WaitExit(kStopBound);
}

void AgentWithCloudTest::Kill() {
  // SIGKILL cannot be caught, so the agent's files stay as they were at that instant.
  agent_->Signal(SIGKILL);
  (void)agent_->WaitExit(kStopBound);
  EXPECT_FALSE(agent_->Running());
}

std::string AgentWithCloudTest::ServiceLog() const { return ReadFile(root_.DataPath("log/service.log")); }

bool AgentWithCloudTest::LogSays(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForText(root_.DataPath("log/service.log"), text, timeout);
}

bool AgentWithCloudTest::Send(std::string_view channel, std::string_view body) {
  // The body is pasted in as raw JSON, so a plain string must bring its own quotes.
  return cloud_->Send(R"({"channel":")" + std::string(channel) + R"(","data":)" + std::string(body) + "}");
}

std::optional<std::string> AgentWithCloudTest::Next(std::string_view channel, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Each wait gets only what is left: after 4 s of skipped frames, a 15 s timeout leaves 11 s.
    // Skipped frames are consumed, and a later call cannot find them.
    auto frame = cloud_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!frame) break;
    auto envelope = nlohmann::json::parse(*frame, nullptr, false);
    // Frames that are not JSON are passed over. The body is serialised anew, with sorted keys and
    // no spaces, and a missing one comes back as "null".
    if (!envelope.is_discarded() && envelope["channel"] == channel) return envelope["data"].dump();
  }
  return std::nullopt;
}

}  // namespace z7::testing
