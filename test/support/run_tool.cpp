#include "test/support/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "test/support/temp_root.h"

namespace z7::testing {

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const ToolRunOptions& options) {
  char out_name[] = "/tmp/z7tool-out.XXXXXX";
  char err_name[] = "/tmp/z7tool-err.XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp for the tool's output failed");

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    // Groups go first: once setuid has dropped root, the process may no longer change them. Exit
    // status 126 means this switch failed, 127 that execv did.
    if (options.as_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*options.as_user) != 0 || ::setuid(*options.as_user) != 0)) {
      ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  int status = 0;
  // A signal can interrupt waitpid, so it is repeated until the child's status is in.
  while (::waitpid(pid, &status, 0) < 0) {}
  ToolRun run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = z7::testing::ReadFile(out_name);
  run.err = z7::testing::ReadFile(err_name);
  ::unlink(out_name);
  ::unlink(err_name);
  return run;
}

}  // namespace z7::testing
