#include "lib/user/platform/shadow_tool_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "lib/base/strings.h"
#include "lib/utils/system_root.h"

extern char** environ;

namespace z7::user::platform {

namespace {

// Enough of a tool's complaint to explain the failure; the rest is dropped.
constexpr std::size_t kMaxStderrBytes = 16 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// Feeds the input through a socket so that a tool that exits without reading it cannot
// raise SIGPIPE in the agent (send with MSG_NOSIGNAL).
void SendInput(int fd, std::string_view input) {
  while (!input.empty()) {
    const ssize_t sent = send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the tool's exit status tells what went wrong
    input.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    if (text.size() < kMaxStderrBytes) text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

base::Result<void> RunShadowTool(const std::string& tool_dir, std::string_view tool,
                                 const std::vector<std::string>& args, std::string_view input,
                                 int* exit_status) {
  auto root = utils::SystemRoot();
  if (!root) return base::Unexpected(root.error());
  const std::string path = tool_dir + "/" + std::string(tool);

  std::vector<std::string> argv{std::string(tool)};
  if (*root != "/") {
    argv.push_back("--prefix");
    argv.push_back(*root);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string command = CommandLine(argv);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return base::Unexpected(base::Error::FromErrno(errno, "pipe for " + command));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return base::Unexpected(base::Error::FromErrno(errno, "socketpair for " + command));
  }
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in_child.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);

  std::vector<char*> c_argv;
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, path.c_str(), &spawn.actions, nullptr, c_argv.data(), environ);
  if (spawn_error != 0) {
    return base::Unexpected(base::Error::FromErrno(spawn_error, fmt::format("start {} ({})", command, path)));
  }
  in_child.Close();
  err_write.Close();
  SendInput(in_parent.get(), input);
  in_parent.Close();
  const std::string stderr_text(base::TrimSpace(ReadAll(err_read.get())));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Unexpected(base::Error::FromErrno(errno, "wait for " + command));
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (exit_status) *exit_status = code;
    if (code == 0) return {};
    return base::Unexpected(base::Errorf("{} failed: exit status {}: {}", command, code, stderr_text));
  }
  if (exit_status) *exit_status = -1;
  return base::Unexpected(
      base::Errorf("{} failed: killed by signal {}: {}", command, WTERMSIG(status), stderr_text));
}

}  // namespace z7::user::platform
