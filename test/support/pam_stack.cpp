#include "test/support/pam_stack.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "lib/base/child_process.h"

namespace z7::testing {
namespace {

constexpr const char* kService = "velmz7ia";
// The multiarch path for x86-64, so pam_wrapper must be installed there.
constexpr const char* kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

}  // namespace

PamStack::PamStack(const TempRoot& root, const std::string& stack_file, const std::string& module,
                   std::string_view module_options, std::string_view passdb)
    : root_(root) {
  std::string stack = ReadFile(stack_file);
  if (stack.empty()) throw std::runtime_error("no PAM stack in " + stack_file);
  const std::string installed = root.Path("lib/security/pam_velmz7ia.so");
  std::filesystem::create_directories(std::filesystem::path(installed).parent_path());
  std::filesystem::copy_file(module, installed, std::filesystem::copy_options::overwrite_existing);
  // The given options go in front of any that the stack line already has. A $ in the path or the
  // options would be read as a regex reference.
  stack = std::regex_replace(stack, std::regex(R"(\bpam_velmz7ia\.so)"), installed + " " + std::string(module_options));
  // Matches to the end of the line, so pam_unix's own options go too: "pam_unix.so nullok" becomes
  // the pam_matrix path with only its passdb option.
  stack = std::regex_replace(stack, std::regex(R"(\bpam_unix\.so[^\n]*)"),
                             std::string(kPamMatrix) + " passdb=" + root.Path("passdb"));
  root.Write("pam.d/" + std::string(kService), stack);
  root.Write("passdb", passdb);
  // Other users reach the module, the stack and the agent's socket for everyone.
  ::chmod(root.path().c_str(), 0755);
}

PamRun PamStack::Run(const std::string& user, const std::string& password, const std::vector<std::string>& operations,
                     std::optional<unsigned> as_uid) const {
  // LD_PRELOAD acts on programs started from here on, not on this running process. It is removed
  // after the run so that other children do not load the wrapper; the PAM_WRAPPER variables stay
  // set but mean nothing without it.
  setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", root_.Path("pam.d").c_str(), 1);
  std::vector<std::string> argv{"/usr/bin/pamtester", kService, user};
  argv.insert(argv.end(), operations.begin(), operations.end());
  PamRun run;
  const auto start = std::chrono::steady_clock::now();
  // Twice: pam_matrix, unlike pam_unix with try_first_pass, asks again for a name that the
  // module handed on.
  run.status = RunAs(as_uid, std::move(argv), password + "\n" + password + "\n", &run.stderr_text);
  run.took = std::chrono::steady_clock::now() - start;
  unsetenv("LD_PRELOAD");
  return run;
}

void PamStack::ExpectCases(std::span<const PamCase> cases) const {
  using namespace std::chrono_literals;
  for (const PamCase& c : cases) {
    SCOPED_TRACE(c.what);
    const PamRun run = Run(c.user, c.password, c.operations);
    EXPECT_EQ(run.status == 0, c.accepted) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find(c.says), std::string::npos) << run.stderr_text;
    EXPECT_EQ(run.stderr_text.find(c.never_says), std::string::npos) << run.stderr_text;
    // PAM's failure delay is 2 s, give or take half.
    if (!c.accepted && c.operations == std::vector<std::string>{"authenticate"}) {
      EXPECT_GE(run.took, 1s);
    }
  }
}

int RunAs(std::optional<unsigned> uid, std::vector<std::string> argv, std::string_view input,
          std::string* stderr_text) {
  if (uid) {
    const std::string id = std::to_string(*uid);
    // setpriv changes the ids and then executes the rest, so the original program path follows its
    // options. Switching to another uid needs root rights.
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  base::Command command{argv.front(), argv};
  // Only argv[0] is shortened, "/usr/bin/pamtester" to "pamtester"; the command keeps the full
  // path to start.
  command.argv.front() = std::filesystem::path(argv.front()).filename();
  int status = -1;
  auto ran = base::RunChild(command, input, &status);
  // On success the caller's string is left as it was.
  if (!ran && stderr_text != nullptr) *stderr_text = ran.error().message();
  return status;
}

}  // namespace z7::testing
