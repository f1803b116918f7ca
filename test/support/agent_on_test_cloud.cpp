/*
 * Runs an agent process against an in-process test cloud, with a temporary root between them.
 * Install lays down the machine and its enrolment, StoreUsers may fill the databases, and Start
 * launches the agent, whose log and stores are then read back from the same root. Frames coming
 * from the agent pass through Next, which parks those of other channels in a backlog that later
 * calls search first. Stop, Kill and agent() need an earlier Start, since no process object exists
 * before it.
 */
#include "test/support/agent_on_test_cloud.h"

#include <signal.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "lib/identity/identity.h"
#include "test/support/build_tree.h"
#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"
#include "test/support/user_stores.h"

namespace z7::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline already passed becomes a poll without waiting, not a negative
// time-out.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

void Check(const base::Result<void>& done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message());
}

}  // namespace

// Both arguments are kept by reference and read again by later calls such as ReplaceCloud, so they
// must outlive this object.
AgentOnTestCloud::AgentOnTestCloud(const DeviceSecrets& secrets, const TestPki& pki)
    : secrets_(secrets),
      pki_(pki),
      cloud_(std::make_unique<TestCloud>(
          TestCloudOptions{pki.server_cert_pem, pki.server_key_pem, secrets.device_key.public_key_pem})) {
  root_.Write("ca.pem", pki.ca_cert_pem);
}

AgentOnTestCloud::AgentOnTestCloud(const DeviceSecrets& secrets, const TestPki& pki, const LocalAccounts& accounts,
                                   int login_timeout_s)
    : AgentOnTestCloud(secrets, pki) {
  // The empty domain selects the test cloud's own port. Install also makes the data folder, so the
  // login_timeout file is written after it.
  Install("approved", "", accounts);
  root_.WriteData("login_timeout", std::to_string(login_timeout_s));
}

AgentOnTestCloud::~AgentOnTestCloud() = default;

void AgentOnTestCloud::Install(std::string_view status, const std::string& domain, const LocalAccounts& accounts) {
  // The block-device folder serves as the mark of a PC already laid down, so a test that prepared
  // its own hardware keeps it, and Install can run again with another status.
  if (!std::filesystem::exists(root_.Path("sys/class/block"))) WritePc(root_);
  WriteInventory(root_);
  WriteLocalAccounts(root_, accounts);
  InstallEnrolledAgent(root_, secrets_, status,
                       domain.empty() ? "localhost:" + std::to_string(cloud_->port()) : domain);
}

void AgentOnTestCloud::MarkOwnVersionInstalled() const { root_.WriteData("agent_version", identity::kAgentVersion); }

void AgentOnTestCloud::StoreUsers(std::span<const user::UserCtx> users,
                                  std::chrono::system_clock::time_point confirmed) const {
  UserStores stores(root_);
  Check(stores.Open(secrets_.random_key), "user stores");
  std::vector<db::RandomDbUserCtx> rows;
  // The random-key rows take their hash type and metadata from the same user records that go to
  // the verifier store, so both stores describe the same accounts.
  for (const user::UserCtx& u : users)
    rows.push_back({u.UserID, u.Username, u.DisplayName, false, u.HashType, u.HashMeta, 0});
  Check(stores.random_db.InsertUser(rows), "random-key rows");
  Check(stores.verifier_db.Insert(users, confirmed), "verifier records");
}

void AgentOnTestCloud::ReplaceCloud() {
  // The new cloud is built before the old one is destroyed, so both hold a port for a moment and
  // the two ports differ. Only the certificate and device key carry over: AnswerStartUp must be
  // called again for the new cloud.
  cloud_ = std::make_unique<TestCloud>(
      TestCloudOptions{pki_.server_cert_pem, pki_.server_key_pem, secrets_.device_key.public_key_pem});
  root_.WriteData("domain", "localhost:" + std::to_string(cloud_->port()));
  // Parked frames came from the old connection and would otherwise be taken for new ones by Next.
  backlog_.clear();
}

void AgentOnTestCloud::Start(int clock_speed, const std::map<std::string, std::string>& extra_env) {
  agent_.reset();  // the previous run first: it removes its output file
  // The agent trusts the test authority through SSL_CERT_FILE, and the empty proxy values override
  // those of the machine running the tests.
  std::map<std::string, std::string> env{
      {"SSL_CERT_FILE", root_.Path("ca.pem")},
      {"https_proxy", ""},
      {"HTTPS_PROXY", ""},
  };
  // Applied after the defaults so that the caller's value wins, for example an https_proxy that
  // names a ConnectProxy.
  for (const auto& [name, value] : extra_env) env[name] = value;
  if (clock_speed == 1) {
    agent_ = std::make_unique<AgentProcess>(InBuildTree(Z7_AGENT_PATH), root_.path(), env);
    return;
  }
  env["VELMZ7IA_TEST_CLOCK_SPEED"] = std::to_string(clock_speed);
  agent_ = std::make_unique<AgentProcess>(InBuildTree(Z7_FAST_CLOCK_AGENT_PATH), root_.path(), env);
}

std::optional<int> AgentOnTestCloud::Stop() {
  agent_->Signal(SIGTERM);
  // 5000 ms plus one second: the wait gives up after 6 s.
  return agent_->WaitExit(kStopBound + std::chrono::seconds(1));
}

bool AgentOnTestCloud::Kill() {
  agent_->Signal(SIGKILL);
  (void)agent_->WaitExit(kStopBound);
  // A process ended by a signal has no exit status, so the result of the wait says nothing here
  // and the process itself is asked.
  return !agent_->Running();
}

void AgentOnTestCloud::AnswerStartUp(std::string_view status) {
  cloud_->AnswerOn("deviceMetaKey", MetaKeyBody(secrets_));
  cloud_->AnswerOn("deviceStatus", R"({"status":")" + std::string(status) + "\"}");
}

bool AgentOnTestCloud::SendMasterKeyAndAnswerStartUp() {
  // The standing answers come first, so a reconnecting agent is served too; the Send then covers
  // the one question asked before they were set.
  AnswerStartUp();
  return Send("deviceMetaKey", MetaKeyBody(secrets_));
}

std::optional<nlohmann::ordered_json> AgentOnTestCloud::Next(std::string_view channel,
                                                             std::chrono::milliseconds timeout) {
  // Oldest first, so frames of one channel come out in the order they arrived.
  for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
    if ((*it)["channel"] == channel) {
      // The body is moved out before erase destroys the envelope that holds it.
      nlohmann::ordered_json body = std::move((*it)["data"]);
      backlog_.erase(it);
      return body;
    }
  }
  // Fixed once for the whole call: frames of other channels use up the time and do not extend it.
  const auto deadline = Clock::now() + timeout;
  while (auto frame = cloud_->Receive(Left(deadline))) {
    nlohmann::ordered_json envelope = nlohmann::ordered_json::parse(*frame, nullptr, /*allow_exceptions=*/false);
    // Text that does not parse, or is not a JSON object, is dropped and the wait goes on.
    if (!envelope.is_object()) continue;
    if (envelope["channel"] == channel) return std::move(envelope["data"]);
    backlog_.push_back(std::move(envelope));
  }
  return std::nullopt;
}

void AgentOnTestCloud::Drain() {
  backlog_.clear();
  // Takes what has already arrived without waiting; a frame that comes in after the last poll
  // stays for Next.
  while (cloud_->Receive(std::chrono::milliseconds(0))) {}
}

bool AgentOnTestCloud::Send(std::string_view channel, std::string_view body) { return cloud_->SendOn(channel, body); }

std::string AgentOnTestCloud::ServiceLog() const { return ReadFile(root_.DataPath("log/service.log")); }

int AgentOnTestCloud::LogCount(std::string_view text) const {
  const std::string log = ServiceLog();
  int found = 0;
  // The search resumes behind each match, so overlapping occurrences count once: "aa" is found
  // once in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
  return found;
}

bool AgentOnTestCloud::LogSaysTimes(std::string_view text, int count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The log is read before the clock, so even a zero time-out checks it once.
  while (LogCount(text) < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<user::UserCtx> AgentOnTestCloud::StoredUsers() const {
  UserStores stores(root_);
  Check(stores.Open(secrets_.random_key), "user stores");
  auto users = stores.verifier_db.ListUsers();
  if (!users) throw std::runtime_error("verifier store: " + users.error().message());
  return *users;
}

std::optional<db::RandomDbUserCtx> AgentOnTestCloud::RandomRow(const std::string& user_id) const {
  db::randomDb random_db{testing::DataFolderOf(root_)};
  Check(random_db.Init(), "random-key store");
  auto row = random_db.GetUser(user_id, "");
  // A failed lookup also gives an empty result, whereas a store that cannot be opened throws.
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace z7::testing
