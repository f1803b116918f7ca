// The README's demo in its short form: development cloud, simulated PC, set-up, agent,
// approval, user synchronisation, and a password sign-in online and then offline. The test
// reads what the demo prints, step by step, and the agent's log of the run.
#include <cstdlib>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "test/support/run_tool.h"

namespace z7::devcloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The lines the demo must print, in this order (each a part of one line).
constexpr const char* kExpectedLines[] = {
    "== 1. A development cloud for tenant \"demo\"",
    "devices connect to localhost:",
    "== 2. A simulated PC",
    "== 3. velmz7ia-setup lays down the agent's first state",
    "device       4c4c4544-0042-3510-8052-b4c04f4e3232: new RSA-2048 key pair, sealed under key2",
    "== 4. The cloud enrols the device",
    "device 4c4c4544-0042-3510-8052-b4c04f4e3232 enrolled, status staged",
    "random key   stored in random.db",
    "== 5. The agent starts on the PC",
    "it reported the PC to the cloud",
    "learnt that it is staged",
    "== 6. The administrator approves the device",
    "stored its status: approved",
    "the directory knows alice and bob",
    "not found [carol]",  // root is never asked for: no directory user takes it over
    "== 7. alice signs in online",
    "alice signed in",
    "fetched alice's record from the directory",
    "a wrong password is refused (exit status 3)",
    "alice signs in with her password and verification code",
    "the same code again is refused (exit status 3)",
    "== 8. The cloud stops; alice signs in offline",
    "the agent lost its cloud connection",
    "alice signed in",
    "proved against the verifier the agent keeps",
    "== Done: the agent and the cloud stop.",
};

TEST(Demo, ShortFormEnrolsApprovesSyncsAndSignsInOnlineAndOffline) {
  z7::testing::TempRoot work;
  ::setenv("Z7_DEMO_DIR", work.path().c_str(), 1);
  const auto run =
      testing::RunTool(z7::testing::InBuildTree(Z7_DEMO_SCRIPT), {z7::testing::BuildTree().string(), "--short"});
  ::unsetenv("Z7_DEMO_DIR");
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;

  std::istringstream printed(run.out);
  std::string line;
  for (const char* expected : kExpectedLines) {
    bool found = false;
    while (!found && std::getline(printed, line)) found = line.find(expected) != std::string::npos;
    ASSERT_TRUE(found) << "missing, or out of order: \"" << expected << "\"\n" << run.out;
  }

  const std::string service_log =
      z7::testing::ReadFile(work.Path("pc/var/lib/Velmoran/Z7IdentityAgent/log/service.log"));
  ASSERT_FALSE(service_log.empty());
  EXPECT_THAT(service_log, Not(HasSubstr("HwIdInfo failed"))) << "the simulated PC carries its own firmware tables";
  EXPECT_THAT(service_log, Not(HasSubstr("level=error"))) << service_log;
  EXPECT_THAT(z7::testing::ReadFile(work.Path("cloud.log")), HasSubstr("asked for its master key: sent"));
}

}  // namespace
}  // namespace z7::devcloud
