// velmz7ia-devcloud as an administrator types it: a directory file that does not fit is
// refused with the reason and nothing is left behind; usage faults and an unreachable cloud
// are told apart by the exit status.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/build_tree.h"
#include "test/support/temp_root.h"
#include "test/support/run_tool.h"

namespace z7::devcloud {
namespace {

using ::testing::HasSubstr;
using testing::RunTool;

// The names "ann" and "Ann" differ only in case and still count as the same user. The index in the
// message starts at 0, so users[1] is the second entry.
TEST(DevCloudProgram, ABadDirectoryFileStopsTheStartBeforeAnythingIsWritten) {
  z7::testing::TempRoot root;
  root.Write("users.json", R"({"tenant":"demo","users":[{"id":"1","username":"ann","password":"pw"},
                                                      {"id":"2","username":"Ann","password":"pw"}]})");
  // Stands in for both the certificate and the key. Its text is never parsed, because the
  // directory is refused first.
  root.Write("cert.pem", "unused");
  const std::string state = root.Path("state");
  const auto run = RunTool(z7::testing::InBuildTree(Z7_DEVCLOUD_PATH),
                           {"--state", state, "serve", "--directory", root.Path("users.json"), "--cert",
                            root.Path("cert.pem"), "--key", root.Path("cert.pem")});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("users.json: users[1]: the user name 'Ann' is used twice"));
  // The folder is made only after all input has been accepted, so its absence shows that no secret
  // was written either.
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(DevCloudProgram, UsageAndAnUnreachableCloudAreToldApart) {
  z7::testing::TempRoot root;
  const std::string state = root.Path("state");
  // Status 2 marks faults seen in the command line alone, status 1 a command that was well formed
  // and then failed. The files d, c and k need not exist, because the ports are checked before a
  // file is opened.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* error;
  } cases[] = {
      {{"--state", state}, 2, "no command"},
      {{"--state", state, "fly"}, 2, "unknown command 'fly'"},
      {{"--state", state, "approve"}, 2, "approve takes the device identifier"},
      {{"--state", state, "serve", "--port", "70000", "--directory", "d", "--cert", "c", "--key", "k"}, 2, "a port is"},
      {{"--state", state, "user", "ann", "{not json"}, 2, "the fields are not JSON"},
      {{"--state", state, "--colour"}, 2, "unknown option '--colour'"},
      {{"--state", state, "approve", "4c4c4544-0042-3510-8052-b4c04f4e3232"}, 1, "no development cloud runs on"},
      {{"--state", state, "enrol", root.Path("missing.json")}, 1, "cannot read"},
  };
  for (const auto& c : cases) {
    const auto run = RunTool(z7::testing::InBuildTree(Z7_DEVCLOUD_PATH), c.args);
    // The expected message labels the check, so a failure names its row.
    EXPECT_EQ(run.exit_status, c.status) << c.error;
    EXPECT_THAT(run.err, HasSubstr(c.error));
  }
  // Checked once after all rows: neither a usage fault nor a failed command may create the state
  // folder.
  EXPECT_FALSE(std::filesystem::exists(state));
}

}  // namespace
}  // namespace z7::devcloud
