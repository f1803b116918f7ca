// The set-up tool against a PC described under a temporary system root: what it lays down is
// what the agent's own libraries open, a second run changes nothing, an enrolled device is
// refused unless forced, and a run that fails leaves nothing half-written.
#include "tools/setup/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "commonlib/crypto/rsa_sign.h"
#include "lib/crypto/key2.h"
#include "lib/db/random_db.h"
#include "lib/device_uuid/device_signature.h"
#include "lib/ipc/socket.h"
#include "lib/utils/config_manager.h"
#include "test/support/account_root.h"
#include "test/support/build_tree.h"
#include "test/support/pc_fixture.h"
#include "test/support/smbios_builder.h"
#include "test/support/test_keys.h"
#include "tools/common/agent_socket.h"
#include "tools/common/install_files.h"
#include "test/support/run_tool.h"
#include "test/support/system_root_of.h"

namespace z7::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using z7::testing::ReadFile;

// The unprivileged user the last test runs the tool as.
constexpr uid_t kNobody = 65534;

// One entry of a Snapshot. Folders have empty content, so for them only the mode counts; the
// defaulted comparison lets two whole snapshots be compared with EXPECT_EQ.
struct FileState {
  std::string content;  // the link target for a link
  fs::perms mode;
  bool operator==(const FileState&) const = default;
};

// Gives each test its own temporary system root with account files and a described PC, so that
// nothing a test lays down is seen by the next one.
class SetupTest : public ::testing::Test {
 public:
  SetupTest() : accounts_({}, {}) { z7::testing::WritePc(root()); }

  // root() and Data() are public because the damage steps of HalfWrittenFolderIsCompleted call
  // them through a SetupTest&, and a test class derived from this one has no access to protected
  // members that way.
  const z7::testing::TempRoot& root() const { return accounts_.root(); }
  std::string Data(std::string_view name) const { return root().DataPath(name); }
  z7::utils::SystemRoot PcRoot() const { return z7::utils::SystemRoot::At(root().path()).value(); }

 protected:
  // Only the tenant and the domain are given; the other settings stay unset, which is why the
  // fresh install is expected to show the defaults 3600, 43200 and 5.
  static SetupOptions Options() {
    SetupOptions options;
    options.settings.tenant = "acme";
    options.settings.domain = "cloud.example.com:8443";
    return options;
  }
  SetupOutcome Setup(const SetupOptions& options = Options()) {
    auto outcome = RunSetup(options);
    // EXPECT_OK notes a failure without leaving the test, so the next line returns an empty
    // outcome rather than reading a value that is not there.
    EXPECT_OK(outcome);
    return outcome.value_or(SetupOutcome{});
  }

  // Every file, folder and link under the root with its content and mode; the set-up's own
  // log, which every run adds to, aside.
  std::map<std::string, FileState> Snapshot() const {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(root().path())) {
      if (entry.path() == Data("log/install.log")) continue;
      // symlink_status describes the link itself. Following it would be wrong here: the unit's
      // link holds an absolute path such as /etc/systemd/system/..., which leads out of the
      // temporary root into the machine running the test.
      const auto status = fs::symlink_status(entry.path());
      FileState state{{}, status.permissions()};
      if (fs::is_symlink(status))
        state.content = fs::read_symlink(entry.path()).string();
      else if (fs::is_regular_file(status))
        state.content = ReadFile(entry.path().string());
      files[entry.path().string()] = state;
    }
    return files;
  }

  static fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions(); }

  // Must stay declared before settings_, whose initialiser calls accounts_.root(): members are
  // built in the order of their declaration.
  testing::AccountRoot accounts_;
  // The agent's configuration, where its key manager reads the derivation texts.
  utils::ConfigManager settings_{z7::testing::DataFolderOf(accounts_.root())};
};

TEST_F(SetupTest, FreshInstallLaysDownWhatTheAgentStartsFrom) {
  const SetupOutcome outcome = Setup();
  EXPECT_EQ(outcome.data_folder.status_before, "");
  EXPECT_TRUE(outcome.data_folder.identity.created);
  EXPECT_TRUE(outcome.account_created);
  EXPECT_TRUE(outcome.unit.file_written);
  // No systemd manages the temporary root, so the tool writes the enabling link itself; its target
  // is checked at the end of this test.
  EXPECT_FALSE(outcome.unit.by_systemctl);

  const std::map<std::string, std::string> settings{{"device_status", "newly_installed"},
                                                    {"tenant", "acme"},
                                                    {"domain", "cloud.example.com:8443"},
                                                    {"config_version", "6"},
                                                    {"report_status_period", "3600"},
                                                    {"2way_sync_period", "43200"},
                                                    {"login_timeout", "5"},
                                                    {"file_protection", "agent"}};
  // The whole content is compared, so even a trailing newline after a value would fail here.
  for (const auto& [name, value] : settings) EXPECT_EQ(ReadFile(Data(name)), value) << name;
  // Looks at every entry, so that a file added to the data folder later is held to 0600 too, and a
  // staged file that was never renamed is noticed.
  for (const auto& entry : fs::recursive_directory_iterator(root().DataFolder())) {
    const auto expected = entry.is_directory() ? fs::perms(0755) : fs::perms(0600);
    EXPECT_EQ(Mode(entry.path()), expected) << entry.path();
    EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr("setup-new")));
  }
  // The iterator visits what is inside the data folder but not the folder itself, so its mode and
  // its parent's are checked on their own.
  EXPECT_EQ(Mode(root().DataFolder()), fs::perms(0755));
  EXPECT_EQ(Mode(root().Path("var/lib/Velmoran")), fs::perms(0755));

  // Read back with the library's own loader rather than as text, which shows that the file can be
  // parsed and not just that it exists.
  auto signature = device_uuid::LoadFromFile(Data("device_signature"));
  ASSERT_OK(signature);
  EXPECT_EQ(signature->Version, 1);
  EXPECT_EQ(signature->BiosUuid, "4c4c4544-0042-3510-8052-b4c04f4e3232");
  EXPECT_EQ(signature->DiskUuids, std::vector<std::string>{"S4EWNX0R123456"});

  // The agent's own key manager opens the key, and the cloud verifies its signatures with the
  // public key of the enrolment record.
  crypto::Key2Manager agent(crypto::DefaultSystemIdentity(PcRoot()), settings_, Data("private.key"), Data("k2"));
  ASSERT_OK(agent.Init());
  auto private_key = agent.GetPrivateKey();
  ASSERT_OK(private_key);
  // Any text would do, as long as the same one is passed to VerifyRsaSha256 below. A match proves
  // that the sealed private key and the public key of the record belong together.
  auto signed_text = commonlib::crypto::RsaSignWithSha256(*private_key, "GET /ws/v1/websocket  ");
  ASSERT_OK(signed_text);
  const EnrolmentRecord& enrolment = outcome.enrolment;
  EXPECT_TRUE(z7::testing::VerifyRsaSha256(enrolment.public_key_pem, "GET /ws/v1/websocket  ", *signed_text));
  // Should GetKey2 fail, empty bytes are compared, and the test reports a mismatch instead of
  // breaking off.
  EXPECT_EQ(enrolment.key2, agent.GetKey2().value_or(crypto::Bytes{}));
  EXPECT_EQ(enrolment.device_id, signature->BiosUuid);
  EXPECT_EQ(enrolment.tenant, "acme");
  EXPECT_OK(DecodeEnrolment(EncodeEnrolment(enrolment)));

  EXPECT_THAT(accounts_.Line("etc/passwd", "velmz7iaaccount"), HasSubstr(":/nonexistent:/usr/sbin/nologin"));
  EXPECT_THAT(ReadFile(root().Path("etc/systemd/system/velmz7ia-service.service")),
              HasSubstr("ExecStart=/usr/sbin/Z7IdentityAgent"));
  // The target is the path as seen from inside the system root, without the temporary folder in
  // front, so that it holds when that root is the running system's /.
  EXPECT_EQ(fs::read_symlink(root().Path("etc/systemd/system/multi-user.target.wants/velmz7ia-service.service")),
            "/etc/systemd/system/velmz7ia-service.service");
  EXPECT_EQ(Mode(root().Path("etc/systemd/system")), fs::perms(0755));
}

// A machine without DMI (a VM started without it): its machine id is the device's identity,
// the same at every run.
TEST_F(SetupTest, WithoutFirmwareTablesTheMachineIdIdentifiesTheDevice) {
  fs::remove_all(root().Path("sys/class/dmi"));
  root().Write("etc/machine-id", "5d0c3b1e9a7f4c2d8e6b0a1f2c3d4e5f\n");
  const SetupOutcome outcome = Setup();
  auto signature = device_uuid::LoadFromFile(Data("device_signature"));
  ASSERT_OK(signature);
  // The 32 hex digits of the machine id, split 8-4-4-4-12 into the form of a UUID: 5d0c3b1e, 9a7f,
  // 4c2d, 8e6b and 0a1f2c3d4e5f.
  EXPECT_EQ(signature->BiosUuid, "5d0c3b1e-9a7f-4c2d-8e6b-0a1f2c3d4e5f");
  EXPECT_EQ(outcome.enrolment.device_id, signature->BiosUuid);
}

// Runs the set-up twice on a PC with SMBIOS tables: first without a udev record for the system
// volume, which must fail, then with one. The one difference between the runs is that record, so
// it accounts for both results.
TEST_F(SetupTest, WithFirmwareTablesKey2IsDerivedFromTheSystemVolume) {
  const std::string table =
      z7::testing::SystemInformation("SN-123", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}) +
      z7::testing::EndOfTable();
  root().Write("sys/firmware/dmi/tables/DMI", table);
  root().Write("sys/firmware/dmi/tables/smbios_entry_point", z7::testing::EntryPoint3(3, 0, 0x10000));

  // Without the volume's identity key2 cannot be derived: nothing is laid down.
  auto failed = RunSetup(Options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("cannot seal the device key under key2"));
  // Not even the parent folders var and var/lib stay behind, although the failure comes from the
  // sealing of the key.
  EXPECT_FALSE(fs::exists(root().Path("var")));

  // udev names its record of a block device b<major>:<minor>, so this one is for device 8:2;
  // ID_FS_UUID is the UUID of the file system on it.
  root().Write("run/udev/data/b8:2", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=2f1c7a52-8d0e-4b6a-9f3e-1c2d3e4f5a6b\n");
  const SetupOutcome outcome = Setup();
  crypto::Key2Info record;
  ASSERT_OK(record.LoadFromFile(Data("k2")));
  // In this form the file holds a 32-byte salt and an empty body, so key2 is not stored in it. The
  // agent's manager below has to arrive at the same key2 from the salt and this PC's identity.
  EXPECT_EQ(record.Version, 2);
  EXPECT_EQ(record.Salt.size(), 32u);
  EXPECT_TRUE(record.Body.empty());
  crypto::Key2Manager agent(crypto::DefaultSystemIdentity(PcRoot()), settings_, Data("private.key"), Data("k2"));
  ASSERT_OK(agent.Init());
  EXPECT_EQ(agent.GetKey2().value_or(crypto::Bytes{}), outcome.enrolment.key2);
  EXPECT_OK(agent.GetPrivateKey());
}

// The snapshots hold content and modes but no times, so a rewrite with equal content would not
// show in them; the flags of the second outcome tell whether a step was skipped.
TEST_F(SetupTest, RunningAgainChangesNothing) {
  const SetupOutcome first = Setup();
  const auto before = Snapshot();
  const SetupOutcome second = Setup();
  EXPECT_EQ(Snapshot(), before);
  // Compares the whole record, key2 and public key included, so a device already handed to a cloud
  // stays valid there after another run.
  EXPECT_EQ(second.enrolment, first.enrolment);
  EXPECT_EQ(second.data_folder.status_before, "newly_installed");
  EXPECT_FALSE(second.data_folder.identity.created);
  EXPECT_FALSE(second.account_created);
  EXPECT_FALSE(second.unit.file_written);
}

TEST_F(SetupTest, AGivenSettingReplacesTheStoredOneAndTheRestStays) {
  Setup();
  // Starts from empty options, not from Options(): the tenant and the domain are left out on
  // purpose, and the run has to succeed with the stored ones.
  SetupOptions options;
  options.settings.login_timeout = "9";
  options.agent_path = "/opt/velmoran/Z7IdentityAgent";
  const SetupOutcome second = Setup(options);
  EXPECT_EQ(ReadFile(Data("login_timeout")), "9");
  EXPECT_EQ(ReadFile(Data("tenant")), "acme");
  EXPECT_EQ(ReadFile(Data("domain")), "cloud.example.com:8443");
  EXPECT_FALSE(second.data_folder.identity.created);
  // The newlines on both sides pin the complete line, so an argument after the path or a leftover
  // of the shipped path would fail.
  EXPECT_THAT(ReadFile(root().Path("etc/systemd/system/velmz7ia-service.service")),
              HasSubstr("\nExecStart=/opt/velmoran/Z7IdentityAgent\n"));
}

// Tries both signs of an enrolled device: a status past newly_installed, and, with no status file
// at all, a store that the agent has left.
TEST_F(SetupTest, EnrolledDeviceIsRefusedWithoutForce) {
  Setup();
  const struct {
    const char* status;  // empty: no status file
    const char* store;   // a store the agent left, or null
  } cases[] = {{"reboot_needed", nullptr}, {"init", nullptr}, {"approved", nullptr},
               {"removed", nullptr},       {"", "random.db"}, {"", "data/verifier.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + (c.store ? c.store : ""));
    // Each round clears the status first; for the cases with an empty one the file stays away, and
    // the store is the only reason to refuse.
    fs::remove(Data("device_status"));
    if (*c.status) root().WriteData("device_status", c.status);
    if (c.store) root().Write(std::string("var/lib/Velmoran/Z7IdentityAgent/") + c.store, "store");
    // Taken after the case is prepared, so the later comparison covers the refused run alone.
    const auto before = Snapshot();
    auto refused = RunSetup(Options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(ErrDeviceEnrolled())) << refused.error().message();
    EXPECT_THAT(refused.error().message(), HasSubstr("--force"));
    EXPECT_EQ(Snapshot(), before);
    // Without this, random.db would still be there in the verifier.db case and could cause the
    // refusal in its place.
    if (c.store) fs::remove(Data(c.store));
  }
}

TEST_F(SetupTest, ForceGivesANewIdentityAndDropsTheStoresBoundToTheOldOne) {
  const SetupOutcome first = Setup();
  root().WriteData("device_status", "approved");
  // The files share one marker text, so those that must survive can be checked for unchanged
  // content and not merely for existence. random.db-journal is listed because SQLite would take a
  // journal left beside a new random.db as belonging to it.
  for (const char* file : {"random.db", "random.db-journal", "data/verifier.db", "verifierdb_version",
                           "master_key.sealed", "activity.db", "quit_manager", "log/service.log"}) {
    root().Write(std::string("var/lib/Velmoran/Z7IdentityAgent/") + file, "kept by the agent");
  }
  const std::string old_key = ReadFile(Data("private.key"));

  SetupOptions options = Options();
  options.force = true;
  const SetupOutcome second = Setup(options);
  // The outcome reports the status found before the run, while the file already says
  // newly_installed again.
  EXPECT_EQ(second.data_folder.status_before, "approved");
  EXPECT_TRUE(second.data_folder.identity.created);
  EXPECT_NE(second.enrolment.public_key_pem, first.enrolment.public_key_pem);
  EXPECT_NE(ReadFile(Data("private.key")), old_key);
  EXPECT_EQ(ReadFile(Data("device_status")), "newly_installed");
  for (const char* gone :
       {"random.db", "random.db-journal", "data/verifier.db", "verifierdb_version", "master_key.sealed"}) {
    EXPECT_FALSE(fs::exists(Data(gone))) << gone;
  }
  // What is not tied to the identity stays: pending activities, the tracked administrators, logs.
  for (const char* kept : {"activity.db", "quit_manager", "log/service.log"}) {
    EXPECT_EQ(ReadFile(Data(kept)), "kept by the agent") << kept;
  }
}

// The identity is kept only when private.key and k2 are both there and open together; losing or
// damaging either gives a new key pair. A missing status or a stray staged file touches neither,
// so the old pair stays.
TEST_F(SetupTest, HalfWrittenFolderIsCompleted) {
  const struct {
    const char* name;
    std::function<void(SetupTest&)> damage;
    bool identity_kept;
  } cases[] = {
      {"no device status", [](SetupTest& t) { fs::remove(t.Data("device_status")); }, true},
      {"no private key", [](SetupTest& t) { fs::remove(t.Data("private.key")); }, false},
      {"no k2", [](SetupTest& t) { fs::remove(t.Data("k2")); }, false},
      {"k2 not JSON", [](SetupTest& t) { t.root().WriteData("k2", "{\"version\":"); }, false},
      {"private key cut short", [](SetupTest& t) { fs::resize_file(t.Data("private.key"), 20); }, false},
      {"a staged file left behind", [](SetupTest& t) { t.root().WriteData("k2.setup-new-0123456789ab", "partial"); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh data folder. The account and the unit from the round before
    // remain, which does not matter to the identity.
    fs::remove_all(root().DataFolder());
    const SetupOutcome first = Setup();
    c.damage(*this);
    const SetupOutcome second = Setup();
    EXPECT_EQ(second.data_folder.identity.created, !c.identity_kept);
    // Compares the public keys as well, so that the `created` flag cannot claim one thing while
    // the stored key says another.
    EXPECT_EQ(second.enrolment.public_key_pem == first.enrolment.public_key_pem, c.identity_kept);
    EXPECT_EQ(ReadFile(Data("device_status")), "newly_installed");
    // Whether the pair was kept or made anew, the agent must be able to open it; a new k2 beside
    // an old private.key would fail here.
    crypto::Key2Manager agent(crypto::DefaultSystemIdentity(PcRoot()), settings_, Data("private.key"), Data("k2"));
    ASSERT_OK(agent.Init());
    EXPECT_OK(agent.GetPrivateKey());
  }
}

TEST_F(SetupTest, AFailedFirstRunLeavesNothingBehind) {
  // A PC whose signature cannot be collected: no product UUID.
  fs::remove(root().Path("sys/class/dmi/id/product_uuid"));
  auto failed = RunSetup(Options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("cannot collect the signature of this PC"));
  EXPECT_FALSE(fs::exists(root().Path("var")));

  // Puts the product UUID back, so that the missing tenant is the only cause left for the second
  // failure.
  root().Write("sys/class/dmi/id/product_uuid", z7::testing::PcFixture{}.product_uuid);
  SetupOptions no_tenant = Options();
  // With nothing stored yet there is no tenant to fall back on. The same options without a tenant
  // would pass on a folder laid down before.
  no_tenant.settings.tenant.reset();
  failed = RunSetup(no_tenant);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), HasSubstr("--tenant is required"));
  EXPECT_FALSE(fs::exists(root().Path("var")));
}

TEST_F(SetupTest, TheCloudsRandomKeyIsStoredForThisDeviceOnly) {
  // Opens random.db anew for each look and closes it on return, so it reads what reached the file
  // and holds nothing open during the next RunSetup. The text "none" keeps a missing key apart
  // from a stored one.
  const auto stored_key = [&] {
    db::randomDb store{z7::testing::DataFolderOf(root())};
    EXPECT_OK(store.InitWithPath(Data("random.db")));
    return store.randomKey(db::kDeviceRandomKey).value_or("none");
  };
  // The 60 bytes are plain filler: the set-up stores the sealed key as it comes and does not
  // unseal it, so no real one is needed.
  const RandomKeyRecord first{"4c4c4544-0042-3510-8052-b4c04f4e3232", std::vector<std::uint8_t>(60, 0x11)};
  SetupOptions options = Options();
  options.random_key = first;
  const SetupOutcome enrolled = Setup(options);
  EXPECT_TRUE(enrolled.random_key_written);
  EXPECT_FALSE(enrolled.agent_started) << "no systemd manages a test root";
  EXPECT_EQ(stored_key(), std::string(60, '\x11'));
  EXPECT_TRUE(fs::is_directory(Data("data"))) << "the verifier store's folder";
  EXPECT_FALSE(Setup(options).random_key_written) << "the same key again is left as it is";

  // This id differs from the device's own in its last digit only (3233 against 3232), so a
  // comparison of just the beginning would let it through.
  options.random_key = RandomKeyRecord{"4c4c4544-0042-3510-8052-b4c04f4e3233", std::vector<std::uint8_t>(60, 0x22)};
  auto other_device = RunSetup(options);
  ASSERT_FALSE(other_device.has_value());
  EXPECT_THAT(other_device.error().message(),
              HasSubstr("is for device 4c4c4544-0042-3510-8052-b4c04f4e3233, but this device is "
                        "4c4c4544-0042-3510-8052-b4c04f4e3232"));

  // Another key replaces the stored one only while no verifier store is keyed with it.
  options.random_key = RandomKeyRecord{first.device_id, std::vector<std::uint8_t>(60, 0x33)};
  // The existence of the file is what counts, so its content need not be a database. The status is
  // still newly_installed, which is why the run is not refused as enrolled and gets as far as
  // InstallRandomKey.
  root().WriteData("data/verifier.db", "store");
  auto keyed = RunSetup(options);
  ASSERT_FALSE(keyed.has_value());
  EXPECT_THAT(keyed.error().message(), HasSubstr("keys the verifier store; give --force"));
  // The refusal must come before the write: the first key is still the stored one.
  EXPECT_EQ(stored_key(), std::string(60, '\x11'));
  fs::remove(Data("data/verifier.db"));
  // With the verifier store gone, the same options that were just refused go through.
  EXPECT_TRUE(Setup(options).random_key_written);
  EXPECT_EQ(stored_key(), std::string(60, '\x33'));
}

TEST_F(SetupTest, ARunningAgentIsNotSetUpUnderneath) {
  Setup();
  // A listening socket at the agent's path is enough to look like a running agent; nothing here
  // accepts a connection or answers.
  auto listener = ipc::Listen(AgentSocketPath(PcRoot()));
  ASSERT_OK(listener);
  // Taken after Listen, so that a socket file under the root is part of both snapshots.
  const auto before = Snapshot();
  auto refused = RunSetup(Options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrAgentRunning()));
  EXPECT_EQ(Snapshot(), before);
  (void)(*listener)->Close();
}

// The program itself: its options, exit statuses and where it prints.
class SetupProgramTest : public SetupTest {
 protected:
  // Runs the built program as a process of its own, which gives the real exit status and keeps the
  // standard output and standard error apart.
  static testing::ToolRun Run(const std::vector<std::string>& args, const testing::ToolRunOptions& options = {}) {
    return testing::RunTool(z7::testing::InBuildTree(Z7_SETUP_PATH), args, options);
  }
};

TEST_F(SetupProgramTest, BadOptionsAreRefusedBeforeAnythingIsWritten) {
  // Several values lie just beyond a limit: port 0 and 99999 are outside 1 to 65535, and a status
  // period of 4 is one below the least allowed. The others break the form, with a path, a blank or
  // a user name in the domain.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--tenant", "acme", "--domain", "evil.example/x?y"}, "is not a host name"},
      {{"--tenant", "acme", "--domain", "cloud example"}, "is not a host name"},
      {{"--tenant", "acme", "--domain", "user@cloud.example"}, "is not a host name"},
      {{"--tenant", "acme", "--domain", "cloud.example:0"}, "has no valid port"},
      {{"--tenant", "acme", "--domain", "cloud.example:99999"}, "has no valid port"},
      {{"--tenant", "", "--domain", "cloud.example"}, "tenant must have 1 to 128 characters"},
      {{"--tenant", "ac me", "--domain", "cloud.example"}, "without blanks"},
      {{"--tenant", "acme", "--domain", "cloud.example", "--login-timeout", "abc"}, "--login-timeout must be"},
      {{"--tenant", "acme", "--domain", "cloud.example", "--report-status-period", "4"}, "from 5 to"},
      {{"--tenant", "acme", "--domain", "cloud.example", "--agent-path", "Z7IdentityAgent"}, "must be absolute"},
      {{"--tenant", "acme", "--domain", "cloud.example", "--colour"}, "unknown or incomplete option '--colour'"},
      {{"--tenant"}, "unknown or incomplete option"},
      {{"--tenant", "acme", "--domain", "cloud.example", "extra"}, "unexpected argument 'extra'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto run = Run(c.args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // Parse refuses these before RunSetup is called, so not even the folder var may appear.
    EXPECT_FALSE(fs::exists(root().Path("var")));
  }
}

TEST_F(SetupProgramTest, EnrolmentOnStandardOutputAndRefusalStatus) {
  const auto run = Run({"--tenant", "acme", "--domain", "cloud.example", "--enrolment", "-"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  // Decodes the standard output as it is, so a single report or log line mixed into it would fail
  // here.
  auto record = DecodeEnrolment(run.out);
  ASSERT_OK(record) << run.out;
  EXPECT_EQ(record->device_id, "4c4c4544-0042-3510-8052-b4c04f4e3232");
  EXPECT_THAT(run.err, HasSubstr("account      velmz7iaaccount: created"));
  EXPECT_THAT(run.err, HasSubstr("next         the cloud enrols the device; then velmz7ia-setup --random-key FILE"));

  const std::string file = root().Path("enrol.json");
  // Neither tenant nor domain is given: the stored settings fill the record, and the file must
  // equal the earlier output byte for byte.
  const auto again = Run({"--enrolment", file});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(ReadFile(file), run.out);
  EXPECT_EQ(Mode(file), fs::perms(0600));
  EXPECT_THAT(again.out, HasSubstr("stored key pair kept"));

  root().WriteData("device_status", "approved");
  // An approved status with no --force. The set-up refuses this by its own kind of error, which
  // the program turns into 3 instead of the general 1.
  const auto refused = Run({});
  EXPECT_EQ(refused.exit_status, 3);
  EXPECT_THAT(refused.err, HasSubstr("the device is already enrolled (device status 'approved'"));
}

// Where the agent's package put the unit, the set-up tool only enables it: a copy in /etc
// would hide the package's later versions of it.
TEST_F(SetupTest, ThePackagedUnitIsEnabledNotCopied) {
  // The unit text for an empty agent path is the one as shipped, and Options() leaves agent_path
  // empty too, so the packaged unit already says what the set-up wants and no override is called
  // for.
  root().Write("lib/systemd/system/velmz7ia-service.service", std::string(UnitText("")));
  const SetupOutcome outcome = Setup();
  EXPECT_FALSE(outcome.unit.file_written);
  EXPECT_FALSE(fs::exists(root().Path("etc/systemd/system/velmz7ia-service.service")));
  EXPECT_EQ(fs::read_symlink(root().Path("etc/systemd/system/multi-user.target.wants/velmz7ia-service.service")),
            "/lib/systemd/system/velmz7ia-service.service");
}

// The enrolment file may be written into a folder other users can write (/tmp): a link they
// planted beside it at a name the tool could be expected to use is neither followed nor removed.
TEST_F(SetupProgramTest, EnrolmentFileNeverFollowsAPlantedLink) {
  const std::string victim = root().Path("victim");
  root().Write("victim", "keep me");
  // Given a mode other than 0600, so that a change of mode made through the link would show on the
  // file, just as its text would show a write.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string file = root().Path("enrol.json");
  const std::string planted = file + ".setup-new";
  fs::create_symlink(victim, planted);

  const auto run = Run({"--tenant", "acme", "--domain", "cloud.example", "--enrolment", file});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_OK(DecodeEnrolment(ReadFile(file)));
  EXPECT_EQ(Mode(file), fs::perms(0600));
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(Mode(victim), fs::perms(0644));
  // Asks about the link itself; fs::exists would follow it and say nothing about whether the link
  // is still there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(planted)));
}

// Someone who keeps planting a link at the staging name while files are replaced never gets
// one of them written or re-moded through it.
TEST(InstallFilesTest, ReplaceFileRacingAPlanterOfLinks) {
  z7::testing::TempRoot root;
  root.Write("victim", "keep me");
  const std::string victim = root.Path("victim"), file = root.Path("shared.json");
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  std::atomic<bool> stop{false};
  // symlink fails while a link already stands at the name, and that result is ignored; the loop
  // plants a new one as soon as the name is free.
  std::thread planter([&] {
    while (!stop.load()) ::symlink(victim.c_str(), (file + ".setup-new").c_str());
  });
  // One replacement could miss the moment a link is planted; 300 in a row meet the planter at many
  // different points.
  for (int i = 0; i < 300; ++i) {
    auto replaced = ReplaceFile(file, "secret " + std::to_string(i), 0600);
    // Must not be an ASSERT: that would leave the test at once, and destroying the planter thread
    // before join() ends the whole program.
    if (!replaced) ADD_FAILURE() << replaced.error().message();
  }
  stop = true;
  // The thread uses `victim`, `file` and `stop` by reference, so it has to end before they do; the
  // checks below then see a state that no longer changes.
  planter.join();
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_EQ(fs::symlink_status(victim).permissions(), fs::perms(0644));
  // The last replacement must have left a real file under the name, not a link to the victim.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST(InstallFilesTest, MakeFoldersRefusesALinkInPlaceOfTheFolder) {
  z7::testing::TempRoot root;
  const std::string elsewhere = root.Path("elsewhere"), state = root.Path("state");
  fs::create_directory(elsewhere);
  // The folder behind the link is set to 0755 and MakeFolders is asked for 0700, so a mode applied
  // through the link would be visible in the last check.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  fs::create_directory_symlink(elsewhere, state);
  auto made = MakeFolders(state, 0700);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().message(), HasSubstr(state));
  EXPECT_EQ(fs::symlink_status(elsewhere).permissions(), fs::perms(0755));
}

TEST_F(SetupProgramTest, WithoutRightsToTheRootItFailsCleanly) {
  // Only root may start a process as another user, so without it there is nothing to test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  // Lets other users enter and read the root but not write to it, so the tool can read the PC's
  // description and fails for want of write permission.
  ASSERT_EQ(::chmod(root().path().c_str(), 0755), 0);
  const auto run = Run({"--tenant", "acme", "--domain", "cloud.example"}, {.as_user = kNobody});
  // 127 is the usual status for a program that could not be started. It says nothing about the
  // tool, so the test is skipped and not failed.
  if (run.exit_status == 127) GTEST_SKIP() << "the build tree is out of reach of another user";
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("Permission denied"));
  EXPECT_FALSE(fs::exists(root().Path("var")));
}

}  // namespace
}  // namespace z7::tools
