// The diagnostics against installations under a temporary system root: a healthy one, set up
// by the set-up tool with the real agent running and a trusted cloud, passes every check; each
// kind of damage fails its own check with a line that says what is wrong.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/crypto/access_list.h"
#include "test/support/account_root.h"
#include "test/support/agent_process.h"
#include "test/support/build_tree.h"
#include "test/support/pc_fixture.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"
#include "tools/common/agent_socket.h"
#include "tools/diagnostics/doctor.h"
#include "tools/setup/setup.h"
#include "test/support/run_tool.h"
#include "test/support/system_root_of.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using z7::testing::ReadFile;

// Gives each test its own system root with a PC written into it and a certificate authority this
// process trusts. RunDoctor runs in the test's process and the built tool as a child of it, so
// both see the same SSL_CERT_FILE. No agent and no cloud runs unless a test starts one.
class DiagnosticsTest : public ::testing::Test {
 public:
  DiagnosticsTest() : accounts_({}, {}), pki_(z7::testing::MakeTestPki({"localhost"})) {
    z7::testing::WritePc(root());
    // The file has to be there before SSL_CERT_FILE names it. The same authority issued the
    // localhost certificate in pki_, so a test cloud that shows that certificate is trusted.
    root().Write("ca.pem", pki_.ca_cert_pem);
    ::setenv("SSL_CERT_FILE", root().Path("ca.pem").c_str(), 1);
  }
  // The environment belongs to the process, so without this a later test would inherit a path into
  // this fixture's root.
  ~DiagnosticsTest() override { ::unsetenv("SSL_CERT_FILE"); }

  const z7::testing::TempRoot& root() const { return accounts_.root(); }
  std::string Data(std::string_view name) const { return root().DataPath(name); }

  // By default the cloud is localhost port 1, where the tests expect a refused connection. A
  // failed set-up is recorded without ending the test, and an empty outcome comes back. It may run
  // again on the same root, for example to change the domain.
  SetupOutcome Setup(const std::string& domain = "localhost:1") {
    SetupOptions options;
    options.settings.tenant = "acme";
    options.settings.domain = domain;
    auto outcome = RunSetup(options);
    EXPECT_OK(outcome);
    return outcome.value_or(SetupOutcome{});
  }

  // Runs the built tool as its own process, which is how the tests see exit statuses and printed
  // lines. Tests that only need verdicts call RunDoctor directly.
  static testing::ToolRun Diag(const std::string& command) {
    return testing::RunTool(z7::testing::InBuildTree(Z7_DIAG_PATH), {command});
  }

  // Returns a reference into `checks`, so the vector has to outlive the result.
  static const CheckResult& Find(const std::vector<CheckResult>& checks, std::string_view name) {
    // Static, because the reference returned below must stay valid after the call.
    static const CheckResult missing{Verdict::kFail, "missing", "no such check"};
    for (const auto& check : checks) {
      if (check.name == name) return check;
    }
    // ADD_FAILURE doesn't leave the function, so a value still has to be returned.
    ADD_FAILURE() << "no check named " << name;
    return missing;
  }

 protected:
  testing::AccountRoot accounts_;
  z7::testing::TestPki pki_;
};

// Asks every 20 ms for up to 10 seconds, since a freshly started agent needs time before its
// socket answers. The steady clock keeps the limit right even if the wall clock is changed.
bool WaitUntilAnswers(const std::string& socket) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (AgentAnswers(socket)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Set-up runs twice because of a circle: the cloud needs the device's public key before it starts,
// and the device needs the cloud's port, which is known only afterwards.
TEST_F(DiagnosticsTest, HealthyInstallationPassesEveryCheckAndShowsNoSecret) {
  const SetupOutcome first = Setup();
  z7::testing::TestCloud cloud({pki_.server_cert_pem, pki_.server_key_pem, first.enrolment.public_key_pem});
  const SetupOutcome outcome = Setup(fmt::format("localhost:{}", cloud.port()));
  // The second set-up must keep the key pair and key2. New ones would leave the cloud with a
  // public key that no longer fits the device.
  ASSERT_EQ(outcome.enrolment, first.enrolment);

  z7::testing::AgentProcess agent(z7::testing::InBuildTree(Z7_AGENT_PATH), root().path());
  // The doctor's socket check fails until the agent answers, so running it earlier would make the
  // test depend on timing.
  ASSERT_TRUE(WaitUntilAnswers(AgentSocketPath(z7::testing::SystemRootOf(root())))) << agent.Stdout();
  // CheckPam only asks whether the module file exists, so an empty one will do. Without it and the
  // stack line below, the doctor would print a warning and the loop over the lines would fail.
  root().Write("lib/x86_64-linux-gnu/security/pam_velmz7ia.so", "");
  root().Write("etc/pam.d/common-auth", "auth\t[success=end default=die]\tpam_velmz7ia.so\n");

  const auto doctor = Diag("doctor");
  EXPECT_EQ(doctor.exit_status, 0) << doctor.out << doctor.err;
  size_t lines = 0;
  // Walks the output line by line. If the last line has no newline, find gives npos and substr
  // takes the rest; the min then keeps remove_prefix from going past the end.
  for (std::string_view rest = doctor.out; !rest.empty(); ++lines) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    EXPECT_TRUE(line.starts_with("ok ")) << line;
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  // Eleven checks give one line each and the device key check gives two, for key2 and the private
  // key. No enrolment record is passed, so that check adds none, and a check added to RunDoctor
  // changes this number.
  EXPECT_EQ(lines, 13u) << doctor.out;
  EXPECT_THAT(doctor.out, HasSubstr(fmt::format("localhost:{} is trusted", cloud.port())));

  const auto status = Diag("status");
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_THAT(status.out, HasSubstr("agent             running"));
  EXPECT_THAT(status.out, HasSubstr("device            4c4c4544-0042-3510-8052-b4c04f4e3232"));
  EXPECT_THAT(status.out, HasSubstr("random.db         "));

  // Both commands read or describe files that hold secrets, so their standard output and error are
  // searched for key2 itself, for part of what k2 stores and for key material in Base64.
  const std::string key2 = base::Base64Encode(outcome.enrolment.key2);
  const std::string k2_file = ReadFile(Data("k2"));
  for (const auto* run : {&doctor, &status}) {
    EXPECT_THAT(run->out + run->err, Not(HasSubstr(key2)));
    // The 5 skips the four characters of "s": and the quote that opens the value; the next 20
    // characters are enough to recognise it.
    EXPECT_THAT(run->out + run->err, Not(HasSubstr(k2_file.substr(k2_file.find("\"s\":") + 5, 20))));
    EXPECT_THAT(run->out + run->err, Not(HasSubstr("MII")));  // no DER key in Base64
  }
  // The agent must also stop in order: SIGTERM ends it within five seconds with status 0.
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.WaitExit(5s), 0);
}

// A socket file that nothing listens on: what an agent that was killed leaves behind.
void LeaveStaleSocket(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is kept back, so the path always ends in a zero byte.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  // bind creates the socket file, and closing the descriptor doesn't remove it. The mode set next
  // must be 0600: CheckSocket refuses group and other bits before it tries to reach an agent, and
  // the stale case expects the later message.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(path.c_str(), 0600);
  ::close(fd);
}

// The verifier store as the agent leaves it: 0600, and an access-list entry for `account`.
void ShareVerifierStore(DiagnosticsTest& t, const std::string& account, bool write) {
  t.root().WriteData("data/verifier.db", "store");
  // The mode comes before the access list. Once a file has named entries, its group bits are the
  // mask that limits them, so a chmod to 0600 afterwards would take the entry's effect away.
  ASSERT_EQ(::chmod(t.Data("data/verifier.db").c_str(), 0600), 0);
  const crypto::AccessEntry entry{account, true, write};
  auto applied = crypto::ApplyACL(z7::testing::SystemRootOf(t.root()), t.Data("data/verifier.db"), false, {&entry, 1});
  ASSERT_OK(applied);
}

// Each row damages a fresh installation in one way, then names the check that must notice, its
// verdict and a part of its message. The row that shares the verifier store with the sign-in
// account expects no complaint: it shows that the allowed entry is told apart from the one for
// another account.
TEST_F(DiagnosticsTest, EachDamageFailsItsOwnCheck) {
  const struct {
    const char* damage;
    std::function<void(DiagnosticsTest&)> apply;
    const char* check;
    Verdict verdict;
    const char* detail;
  } cases[] = {
      {"private key cut short", [](DiagnosticsTest& t) { fs::resize_file(t.Data("private.key"), 20); }, "private key",
       Verdict::kFail, "does not open under key2"},
      {"k2 not JSON", [](DiagnosticsTest& t) { t.root().WriteData("k2", "{\"version\":"); }, "key2", Verdict::kFail,
       "unreadable"},
      {"k2 missing", [](DiagnosticsTest& t) { fs::remove(t.Data("k2")); }, "key2", Verdict::kFail,
       "No such file or directory"},
      {"k2 readable by others", [](DiagnosticsTest& t) { ::chmod(t.Data("k2").c_str(), 0644); }, "file modes",
       Verdict::kFail, "k2 0644"},
      {"verifier store shared with the sign-in account",
       [](DiagnosticsTest& t) { ShareVerifierStore(t, "velmz7iaaccount", true); }, "file modes", Verdict::kOk,
       "none open to others"},
      {"verifier store readable by another account",
       [](DiagnosticsTest& t) {
         // The line is added to the existing accounts instead of replacing them, otherwise the
         // service account would vanish and a second check would change its verdict. It has to
         // come first, so that the account exists when the access list names it.
         t.root().Write("etc/passwd",
                        ReadFile(t.root().Path("etc/passwd")) + "mallory:x:1500:1500::/home/mallory:/bin/sh\n");
         // Read access alone is enough here, because the verifier store is one of the secret
         // files. The expected mode is 0640 although the file was set to 0600: the group bits now
         // show the mask of the access list.
         ShareVerifierStore(t, "mallory", false);
       },
       "file modes", Verdict::kFail, "data/verifier.db 0640 (user 1500 r)"},
      {"tenant writable by others", [](DiagnosticsTest& t) { ::chmod(t.Data("tenant").c_str(), 0666); }, "file modes",
       Verdict::kFail, "tenant 0666"},
      {"data folder open to all", [](DiagnosticsTest& t) { ::chmod(t.root().DataFolder().c_str(), 0777); },
       "data folder", Verdict::kFail, "others may change it"},
      {"data folder of another user",
       [](DiagnosticsTest& t) { ASSERT_EQ(::chown(t.root().DataFolder().c_str(), 65534, 65534), 0); }, "data folder",
       Verdict::kFail, "belongs to uid 65534, not to uid"},
      {"log folder missing", [](DiagnosticsTest& t) { fs::remove_all(t.Data("log")); }, "log folder", Verdict::kFail,
       "No such file or directory"},
      {"device status missing", [](DiagnosticsTest& t) { fs::remove(t.Data("device_status")); }, "device status",
       Verdict::kFail, "the agent does not start without it"},
      {"device status unknown", [](DiagnosticsTest& t) { t.root().WriteData("device_status", "paused"); },
       "device status", Verdict::kWarn, "'paused'"},
      {"layout too new", [](DiagnosticsTest& t) { t.root().WriteData("config_version", "9"); }, "settings",
       Verdict::kFail, "no layout the agent can start from"},
      {"layout to migrate", [](DiagnosticsTest& t) { t.root().WriteData("config_version", "4"); }, "settings",
       Verdict::kWarn, "migrated to 6"},
      {"domain with a path", [](DiagnosticsTest& t) { t.root().WriteData("domain", "cloud.example/x"); }, "settings",
       Verdict::kFail, "is not a host name"},
      {"another PC",
       [](DiagnosticsTest& t) {
         // Only the machine's identity changes; the stored device signature stays, so the two no
         // longer agree.
         t.root().Write("sys/class/dmi/id/product_uuid", "11111111-2222-3333-4444-555555555555\n");
       },
       "device signature", Verdict::kFail, "hands the PC back at its next start"},
      {"signature missing", [](DiagnosticsTest& t) { fs::remove(t.Data("device_signature")); }, "device signature",
       Verdict::kFail, "the agent does not start without it"},
      {"account missing", [](DiagnosticsTest& t) { t.root().Write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n"); },
       "service account", Verdict::kFail, "velmz7iaaccount is missing"},
      {"unit not enabled",
       [](DiagnosticsTest& t) {
         // Takes away only the link that enables the unit. The unit file remains, which separates
         // this case from the next one, where nothing is installed.
         fs::remove(t.root().Path("etc/systemd/system/multi-user.target.wants/velmz7ia-service.service"));
       },
       "unit", Verdict::kFail, "installed but not enabled"},
      {"unit missing", [](DiagnosticsTest& t) { fs::remove_all(t.root().Path("etc/systemd")); }, "unit", Verdict::kFail,
       "not installed"},
      {"stale socket",
       [](DiagnosticsTest& t) { LeaveStaleSocket(AgentSocketPath(z7::testing::SystemRootOf(t.root()))); }, "socket",
       Verdict::kFail, "is stale: no agent answers"},
      {"no cloud", [](DiagnosticsTest&) {}, "cloud certificate", Verdict::kFail, "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    // No row may see the damage of the row before it, so the installed state is thrown away, the
    // product UUID is put back and set-up runs again. Files under etc are not deleted here.
    fs::remove_all(root().Path("var"));
    fs::remove_all(root().Path("run"));
    root().Write("sys/class/dmi/id/product_uuid", z7::testing::PcFixture{}.product_uuid + "\n");
    Setup();
    // The baseline isn't all ok: no agent and no cloud runs in this test, so the socket and the
    // cloud certificate fail here too. That is why the damaged run is compared with this one and
    // not with a list of good verdicts.
    const auto healthy = RunDoctor({.network_timeout = 2s, .enrolment_path = {}});
    c.apply(*this);
    const auto checks = RunDoctor({.network_timeout = 2s, .enrolment_path = {}});
    const CheckResult& check = Find(checks, c.check);
    EXPECT_EQ(check.verdict, c.verdict) << check.detail;
    EXPECT_THAT(check.detail, HasSubstr(c.detail));
    // Only the damaged check changed its verdict (key2 damage also takes the private key down).
    for (size_t i = 0; i < checks.size() && i < healthy.size(); ++i) {
      if (checks[i].name == c.check || (std::string_view(c.check) == "key2" && checks[i].name == "private key"))
        continue;
      // Comparing by index works because RunDoctor adds its checks in a fixed order.
      EXPECT_EQ(checks[i].verdict, healthy[i].verdict) << checks[i].name << ": " << checks[i].detail;
    }
  }
}

// The PAM module: installed, and in a stack (directly, or through the example stack); otherwise
// a warning that says what to do.
TEST_F(DiagnosticsTest, ThePamModuleIsCheckedInstalledAndInAStack) {
  Setup();
  // The lambda returns a copy. Find's reference points into the temporary vector, which is gone at
  // the end of the statement.
  auto pam = [&] { return Find(RunDoctor({.network_timeout = 1s, .enrolment_path = {}}), "PAM module"); };
  EXPECT_EQ(pam().verdict, Verdict::kWarn);
  EXPECT_THAT(pam().detail, HasSubstr("is not installed"));
  root().Write("usr/lib/x86_64-linux-gnu/security/pam_velmz7ia.so", "");
  // The example stack names the module but isn't used by any service yet, so it must not count.
  root().Write("etc/pam.d/velmz7ia", "auth required pam_velmz7ia.so\n");
  // Two lines that must not count either: an include behind a comment sign, and an include of
  // common-auth, which the doctor doesn't follow into that file.
  root().Write("etc/pam.d/login", "# @include velmz7ia\n@include common-auth\n");
  EXPECT_EQ(pam().verdict, Verdict::kWarn);
  EXPECT_THAT(pam().detail, HasSubstr("pam-auth-update --enable velmz7ia"));
  // The same include without the comment sign, in a service's own file, turns the warning into ok.
  root().Write("etc/pam.d/sshd", "@include velmz7ia\n");
  EXPECT_EQ(pam().verdict, Verdict::kOk) << pam().detail;
  EXPECT_THAT(pam().detail, HasSubstr("used by sshd"));
}

// Before the set-up the doctor says so once, with the next step, instead of failing every check.
TEST(DoctorTest, APcNotSetUpIsToldWhatToDoNext) {
  const z7::testing::TempRoot root;  // the system root of the process while it lives
  const auto checks = RunDoctor({.network_timeout = 1s, .enrolment_path = {}});
  // Exactly one result, because RunDoctor returns as soon as it finds no data folder.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].verdict, Verdict::kFail);
  EXPECT_NE(checks[0].detail.find("this PC is not set up. Next: velmz7ia-setup"), std::string::npos)
      << checks[0].detail;
}

TEST_F(DiagnosticsTest, UntrustedCloudAndExitStatus) {
  const SetupOutcome first = Setup();
  z7::testing::TestCloud cloud({pki_.server_cert_pem, pki_.server_key_pem, first.enrolment.public_key_pem});
  Setup(fmt::format("localhost:{}", cloud.port()));
  // A second authority made for the same host name. The name still matches, so the issuer is the
  // one thing wrong with the cloud's certificate. The variable is changed only after set-up, and
  // the tool inherits it.
  root().Write("other-ca.pem", z7::testing::MakeTestPki({"localhost"}).ca_cert_pem);
  ::setenv("SSL_CERT_FILE", root().Path("other-ca.pem").c_str(), 1);

  const auto doctor = Diag("doctor");
  EXPECT_EQ(doctor.exit_status, 1);
  EXPECT_THAT(doctor.out, HasSubstr("FAIL  cloud certificate  the certificate of localhost:"));
  EXPECT_THAT(doctor.out, HasSubstr("is not trusted: unable to get local issuer certificate"));
  // No agent was started, so the socket fails as well. The spaces are part of the expectation:
  // they check the columns FormatCheck lays out.
  EXPECT_THAT(doctor.out, HasSubstr("FAIL  socket             "));

  const auto usage = testing::RunTool(z7::testing::InBuildTree(Z7_DIAG_PATH), {"repair"});
  // Status 2 means wrong usage, which a script can tell from 1, a failed check.
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_THAT(usage.err, HasSubstr("unknown command"));
}

// Each row changes one field of a record that otherwise fits. CheckEnrolment compares tenant,
// device, public key and key2 in that order and stops at the first difference, so one change leads
// to one known message.
TEST_F(DiagnosticsTest, AnEnrolmentRecordThatIsNotThisDevicesIsCaught) {
  const EnrolmentRecord mine = Setup().enrolment;
  const struct {
    const char* name;
    std::function<void(EnrolmentRecord&)> change;  // null: the text below is written instead
    const char* text;
    Verdict verdict;
    const char* detail;
  } cases[] = {
      {"this device's", [](EnrolmentRecord&) {}, nullptr, Verdict::kOk, "matches this device"},
      {"other tenant", [](EnrolmentRecord& r) { r.tenant = "globex"; }, nullptr, Verdict::kFail,
       "is for tenant 'globex', this device's is 'acme'"},
      {"other device", [](EnrolmentRecord& r) { r.device_id = "11111111-2222-3333-4444-555555555555"; }, nullptr,
       Verdict::kFail, "names device 11111111-2222-3333-4444-555555555555, this device is 4c4c4544"},
      {"other key pair", [](EnrolmentRecord& r) { r.public_key_pem = z7::testing::GenerateRsaKey().public_key_pem; },
       nullptr, Verdict::kFail, "another public key"},
      {"other key2", [](EnrolmentRecord& r) { r.key2.assign(32, 1); }, nullptr, Verdict::kFail, "another key2"},
      {"not a record", nullptr, "{\"version\":1}", Verdict::kFail, "'tenant' is missing"},
  };
  const std::string path = root().Path("enrol.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnrolmentRecord record = mine;
    // An empty std::function converts to false; calling it would throw. Such a row writes its own
    // text instead of an encoded record.
    if (c.change) c.change(record);
    root().Write("enrol.json", c.change ? EncodeEnrolment(record) : c.text);
    const auto checks = RunDoctor({.network_timeout = 1s, .enrolment_path = path});
    const CheckResult& check = Find(checks, "enrolment record");
    EXPECT_EQ(check.verdict, c.verdict) << check.detail;
    EXPECT_THAT(check.detail, HasSubstr(c.detail));
    // Whatever the verdict, the message must not contain this device's key2, even where the
    // complaint is about key2.
    EXPECT_THAT(check.detail, Not(HasSubstr(base::Base64Encode(mine.key2))));
  }
}

// Calls the tool at three stages: before set-up, after set-up with an agent that never ran, and
// with a sealed master key copy present.
TEST_F(DiagnosticsTest, StatusOfAStoppedAgentShowsWhatItRecorded) {
  EXPECT_THAT(Diag("status").out, HasSubstr("next              set the PC up: velmz7ia-setup --tenant"));
  Setup();
  // An older build than this one: status shows what the agent recorded, not its own version.
  root().WriteData("agent_version", "1.0.0-00299");
  const auto status = Diag("status");
  // A stopped agent isn't an error for this command: it still reports what is on disk and exits
  // with 0.
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_THAT(status.out, HasSubstr("device status     newly_installed"));
  EXPECT_THAT(status.out, HasSubstr("next              the agent's first start reports the PC to the cloud, then "
                                    "restarts by itself"));
  EXPECT_THAT(status.out, HasSubstr("agent version     1.0.0-00299"));
  EXPECT_THAT(status.out, HasSubstr("agent             not running"));
  EXPECT_THAT(status.out, HasSubstr("random.db         not created yet"));
  EXPECT_THAT(status.out, HasSubstr("master key copy   none"));
  root().WriteData("master_key.sealed", R"({"sealing":"tpm","sealed":"AAAA"})");
  EXPECT_THAT(Diag("status").out, HasSubstr("master key copy   sealed to this PC's TPM"));
}

}  // namespace
}  // namespace z7::tools
