// A PAM service of a test, run by pamtester under libpam_wrapper from a folder of the test
// root: the example stack with this build's module, and pam_matrix standing in for pam_unix
// (it serves the local passwords of a password file of the test).
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "test/support/temp_root.h"

namespace z7::testing {

// One run of a table of PAM cases and what it must end with.
struct PamCase {
  const char* what;
  std::string user;
  std::string password;
  std::vector<std::string> operations;
  bool accepted;
  std::string says;                      // in pamtester's messages
  std::string never_says = "directory";  // nothing about the account's state before a proven password
};

// What one pamtester run ended with.
struct PamRun {
  int status = -1;
  std::string stderr_text;  // pamtester's messages when it failed
  std::chrono::steady_clock::duration took{};
};

class PamStack {
 public:
  // Lays the service down under `root`: the stack of `stack_file` with the module at
  // `module` (copied into the root, so that any user may load it) taking `module_options`,
  // and pam_matrix reading `passdb` ("name:password:service" lines, service "velmz7ia").
  PamStack(const TempRoot& root, const std::string& stack_file, const std::string& module,
           std::string_view module_options, std::string_view passdb);

  // pamtester for `user` and `operations`, the password on its standard input. With `as_uid`
  // it runs as that user and group (no supplementary groups), as a screen locker does.
  PamRun Run(const std::string& user, const std::string& password,
             const std::vector<std::string>& operations = {"authenticate"},
             std::optional<unsigned> as_uid = std::nullopt) const;
  // Runs each case and checks its outcome and messages; a refused password must also have
  // cost PAM's failure delay.
  void ExpectCases(std::span<const PamCase> cases) const;

 private:
  const TempRoot& root_;
};

// Runs `argv` (a program path first) as `uid` and its group when given, else as this
// process; `input` on its standard input. Exit status, or -1 when it could not run.
int RunAs(std::optional<unsigned> uid, std::vector<std::string> argv, std::string_view input,
          std::string* stderr_text = nullptr);

}  // namespace z7::testing
