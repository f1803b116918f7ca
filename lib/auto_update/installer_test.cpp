/*
 * Runs RunInstaller against a temporary directory used as the system root, where shell scripts
 * take the place of dpkg and systemd-run while the machine's dpkg-deb builds and reads real
 * packages. Each script leaves its arguments and process state in a record file, and the tests
 * poll for that file because a detached program may still be starting when RunInstaller returns.
 * Scripts must be in place before the call, since programs are looked up during it. A
 * run/systemd/system folder under the root switches from the detached start to the transient unit.
 */
#include "lib/auto_update/installer.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/child_process.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::auto_update {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A package with nothing in it but its control file, named `name`.
void MakePackage(const testing::TempRoot& root, const std::string& path, const std::string& name) {
  // The tree carries the package's name, so two packages built in one root do not share a control
  // file.
  const std::string tree = root.Path("tree-" + name);
  root.Write("tree-" + name + "/DEBIAN/control", "Package: " + name +
                                                     "\nVersion: 1.0.0.344\nArchitecture: all\n"
                                                     "Maintainer: Test <test@example.com>\nDescription: test\n");
  // dpkg-deb does not create the folder its output goes into.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto built = base::RunChild({"/usr/bin/dpkg-deb", {"dpkg-deb", "--root-owner-group", "--build", tree, path}});
  ASSERT_OK(built);
}

class RunInstallerTest : public ::testing::Test {
 protected:
  // The root's dpkg-deb is the machine's; the package is the agent's own unless a test says otherwise.
  void SetUp() override {
    std::filesystem::create_directories(root_.Path("usr/bin"));
    // FindProgram checks with stat, which follows the link, so the link passes as a regular
    // executable file.
    std::filesystem::create_symlink("/usr/bin/dpkg-deb", root_.Path("usr/bin/dpkg-deb"));
    MakePackage(root_, Package(), std::string(kOwnPackageName));
  }
  // A stand-in program in the root's usr/bin: records its arguments and state in
  // <root>/<name>.record, then runs `then`.
  void StandIn(const std::string& name, const std::string& then) {
    // After the arguments come "|", the session id (field 6 of /proc/<pid>/stat), the pid and
    // DEBIAN_FRONTEND. The line is written to a .tmp file and renamed, so a polling reader sees
    // either no record or a whole one. `then` runs last, so even a script that sleeps has recorded
    // its start.
    const std::string record = root_.Path(name + ".record");
    root_.Write("usr/bin/" + name,
                "#!/bin/sh\n"
                "set -- \"$@\" \"|\" $(cut -d' ' -f6 /proc/$$/stat) $$ \"$DEBIAN_FRONTEND\"\n"
                "echo \"$*\" > '" +
                    record + ".tmp' && mv '" + record + ".tmp' '" + record + "'\n" + then + "\n");
    // Without the execute bit FindProgram would skip the script and report the program as missing.
    ASSERT_EQ(::chmod(root_.Path("usr/bin/" + name).c_str(), 0755), 0);
  }
  // The record of a stand-in once it is complete; empty when it never ran.
  std::string Record(const std::string& name, std::chrono::seconds deadline = 30s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    const std::string path = root_.Path(name + ".record");
    // The file is read before the clock is checked, so a deadline of 0s still makes one attempt.
    do {
      if (std::string line = testing::ReadFile(path); !line.empty()) return line.substr(0, line.find('\n'));
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return {};
  }
  std::string Package() const { return root_.DataPath("installers/installer-0a1b2c3d.deb"); }

  testing::TempRoot root_;
};

TEST_F(RunInstallerTest, WithoutSystemdTheInstallerRunsDetachedAndIsNotWaitedFor) {
  // exec keeps the recorded pid for the sleep, so the checks below probe and kill the process that
  // is really running.
  StandIn("dpkg", "exec sleep 30");
  // The process's root has no dpkg: the installer is looked up in the root it is given.
  const testing::TempRoot process_root;
  ASSERT_OK(RunInstaller(testing::SystemRootOf(root_), Package()));

  const std::string record = Record("dpkg");
  ASSERT_FALSE(record.empty()) << "the installer never ran";
  pid_t session = 0, pid = 0;
  char frontend[32] = {};
  const std::string expected = "--force-confdef --force-confold -i " + Package() + " | ";
  // Must be fatal: the sscanf below starts expected.size() characters into the record, which is
  // only in range once this prefix has matched.
  ASSERT_THAT(record, ::testing::StartsWith(expected));
  // An unset DEBIAN_FRONTEND would leave only two fields to convert. The width 31 leaves room for
  // the terminator in frontend.
  ASSERT_EQ(std::sscanf(record.c_str() + expected.size(), "%d %d %31s", &session, &pid, frontend), 3) << record;
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0) << "returned while the installer still runs";
  EXPECT_NE(session, getsid(0)) << "a session of its own";
  EXPECT_STREQ(frontend, "noninteractive");
  // The sleep is detached and would otherwise outlive the test.
  kill(pid, SIGKILL);
}

TEST_F(RunInstallerTest, UnderSystemdTheInstallerIsATransientUnit) {
  // This directory alone makes SystemdRuns answer yes; no systemd is involved.
  std::filesystem::create_directories(root_.Path("run/systemd/system"));
  StandIn("dpkg", "exit 0");
  StandIn("systemd-run", "exit 0");
  ASSERT_OK(RunInstaller(testing::SystemRootOf(root_), Package()));
  const std::string record = Record("systemd-run");
  EXPECT_THAT(record, ::testing::StartsWith(
                          "--unit=velmz7ia-installer --description=Velmoran Z7 Identity Agent upgrade "
                          "--service-type=exec --collect --quiet --setenv=DEBIAN_FRONTEND=noninteractive -- " +
                          root_.Path("usr/bin/dpkg") + " --force-confdef --force-confold -i " + Package() + " | "));
  // One look is enough: RunChild has already waited for the systemd-run script, which starts
  // nothing.
  EXPECT_TRUE(Record("dpkg", 0s).empty()) << "systemd starts dpkg, not the agent";
}

// Each step supplies what the previous one lacked, so the call gets one lookup further: first
// dpkg, then systemd-run, then the answer of systemd-run itself.
TEST_F(RunInstallerTest, FailuresSayWhatIsMissingOrWhatSystemdAnswered) {
  auto no_dpkg = RunInstaller(testing::SystemRootOf(root_), Package());
  ASSERT_FALSE(no_dpkg.has_value());
  EXPECT_EQ(no_dpkg.error().message(), "installer program dpkg not found in " + root_.path() +
                                           "/{usr/local/sbin,usr/local/bin,usr/sbin,usr/bin,sbin,bin}");

  StandIn("dpkg", "exit 0");
  std::filesystem::create_directories(root_.Path("run/systemd/system"));
  auto no_systemd_run = RunInstaller(testing::SystemRootOf(root_), Package());
  ASSERT_FALSE(no_systemd_run.has_value());
  EXPECT_THAT(no_systemd_run.error().message(), HasSubstr("installer program systemd-run not found in "));

  // RunChild captures standard error and puts it after the exit status, which is how systemd's own
  // words reach the caller.
  StandIn("systemd-run",
          "echo 'Failed to start transient service unit: Unit velmz7ia-installer.service already exists.' >&2; exit 1");
  auto busy = RunInstaller(testing::SystemRootOf(root_), Package());
  ASSERT_FALSE(busy.has_value());
  EXPECT_THAT(busy.error().message(), HasSubstr("failed: exit status 1: Failed to start transient service unit: Unit "
                                                "velmz7ia-installer.service already exists."));
}

TEST_F(RunInstallerTest, APackageOfAnotherNameIsRefusedBeforeTheInstallerRuns) {
  StandIn("dpkg", "exit 0");
  const std::string other = root_.DataPath("installers/installer-99999999.deb");
  // The agent's own name is a prefix of this one, so a comparison of anything less than the whole
  // name would let it through.
  MakePackage(root_, other, "velmz7ia-agent-evil");
  auto refused = RunInstaller(testing::SystemRootOf(root_), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrForeignPackage()));
  EXPECT_EQ(refused.error().message(),
            "the package " + other + " is velmz7ia-agent-evil, not velmz7ia-agent: not installed");

  // Begins like the ar archive a .deb is, but holds no valid member, so dpkg-deb fails and no name
  // can be read.
  root_.Write("installers-not-a-package.deb", "!<arch>\nnothing\n");
  auto unreadable = RunInstaller(testing::SystemRootOf(root_), root_.Path("installers-not-a-package.deb"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message(), HasSubstr("cannot read the name of the package "));
  // Waits a second because a detached dpkg could write its record after RunInstaller has returned.
  EXPECT_TRUE(Record("dpkg", 1s).empty()) << "the installer ran on a package that is not ours";
  // The folder the control file was extracted into is removed on refusal too.
  EXPECT_FALSE(std::filesystem::exists(other + ".control"));

  // The same script does leave a record for the agent's own package, so the empty record above
  // means that dpkg was not started.
  ASSERT_OK(RunInstaller(testing::SystemRootOf(root_), Package()));
  EXPECT_FALSE(Record("dpkg").empty());
}

}  // namespace
}  // namespace z7::auto_update
