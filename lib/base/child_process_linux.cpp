#include "lib/base/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>

#include "lib/base/strings.h"

extern char** environ;

namespace z7::base {

namespace {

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

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The signals a service typically blocks or ignores; a child starts with their defaults.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Empty signal mask, default dispositions for the signals a service blocks or ignores.
class CleanSignals {
 public:
  CleanSignals() {
    posix_spawnattr_init(&attr_);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr_, &empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kDefaultedSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~CleanSignals() { posix_spawnattr_destroy(&attr_); }
  CleanSignals(const CleanSignals&) = delete;
  CleanSignals& operator=(const CleanSignals&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Feeds the input through a socket so that a child that exits without reading it cannot
// raise SIGPIPE in this process (send with MSG_NOSIGNAL).
void SendInput(int fd, std::string_view input) {
  while (!input.empty()) {
    const ssize_t sent = send(fd, input.data(), input.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the child's exit status tells what went wrong
    input.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads to the end so the child never blocks on a full pipe; keeps the first bytes only.
std::string ReadBounded(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    const std::size_t room = kMaxChildStderrBytes - std::min(text.size(), kMaxChildStderrBytes);
    text.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

}  // namespace

Result<void> RunChild(const Command& command, std::string_view input, int* exit_status) {
  const std::string line = CommandLine(command);
  if (command.argv.empty()) return Unexpected(Errorf("start {}: empty argument vector", command.path));

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Unexpected(Error::FromErrno(errno, "pipe for " + line));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  // Input is fed from this thread after the start, so a socket (not a pipe) lets SendInput
  // avoid SIGPIPE without touching the process-wide disposition.
  int in_pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Unexpected(Error::FromErrno(errno, "socketpair for " + line));
  }
  Fd in_parent(in_pair[0]), in_child(in_pair[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in_child.get(), STDIN_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
  const CleanSignals signals;

  std::vector<std::string> argv = command.argv;
  std::vector<char*> c_argv;
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, command.path.c_str(), actions.get(), signals.get(), c_argv.data(), environ);
  if (spawn_error != 0) {
    return Unexpected(Error::FromErrno(spawn_error, fmt::format("start {} ({})", line, command.path)));
  }
  in_child.Close();
  err_write.Close();
  SendInput(in_parent.get(), input);
  in_parent.Close();
  const std::string stderr_text(TrimSpace(ReadBounded(err_read.get())));

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(Error::FromErrno(errno, "wait for " + line));
  }
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (exit_status) *exit_status = code;
    if (code == 0) return {};
    return Unexpected(Errorf("{} failed: exit status {}: {}", line, code, stderr_text));
  }
  if (exit_status) *exit_status = -1;
  return Unexpected(Errorf("{} failed: killed by signal {}: {}", line, WTERMSIG(status), stderr_text));
}

namespace {

// The grandchild of StartDetached, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecDetached(const char* path, char* const* argv, char* const* envp, int report_fd) {
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig : kDefaultedSignals) sigaction(sig, &defaults, nullptr);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) {
    const int err = errno;
    (void)!write(report_fd, &err, sizeof err);
    _exit(127);
  }
  // A descriptor left without close-on-exec (a listening socket, a lock file) must not live
  // on in a program that outlasts this process; the report pipe closes itself on exec.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  execve(path, argv, envp);
  const int err = errno;
  (void)!write(report_fd, &err, sizeof err);
  _exit(127);
}

}  // namespace

Result<void> StartDetached(const Command& command, const std::vector<std::string>& environment) {
  const std::string line = CommandLine(command);
  if (command.argv.empty()) return Unexpected(Errorf("start {}: empty argument vector", command.path));

  // Everything the children use is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv = command.argv;
  std::vector<char*> c_argv;
  for (auto& arg : argv) c_argv.push_back(arg.data());
  c_argv.push_back(nullptr);
  std::vector<std::string> env = environment;
  std::vector<char*> c_env;
  for (char** e = environ; *e != nullptr; ++e) c_env.push_back(*e);
  for (auto& entry : env) c_env.push_back(entry.data());
  c_env.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Unexpected(Error::FromErrno(errno, "pipe for " + line));
  Fd report_read(report[0]), report_write(report[1]);

  const pid_t middle = fork();
  if (middle < 0) return Unexpected(Error::FromErrno(errno, "fork for " + line));
  if (middle == 0) {
    // The middle child leads a new session, starts the program and exits, so the program
    // is re-parented and never becomes this process's zombie.
    if (setsid() < 0) {
      const int err = errno;
      (void)!write(report_write.get(), &err, sizeof err);
      _exit(127);
    }
    const pid_t program = fork();
    if (program == 0) ExecDetached(command.path.c_str(), c_argv.data(), c_env.data(), report_write.get());
    if (program < 0) {
      const int err = errno;
      (void)!write(report_write.get(), &err, sizeof err);
    }
    _exit(0);
  }
  report_write.Close();
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {}
  // End of file: the program was executed. An errno: it was not.
  int err = 0;
  ssize_t n;
  while ((n = read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {}
  if (n == static_cast<ssize_t>(sizeof err)) {
    return Unexpected(Error::FromErrno(err, fmt::format("start {} ({})", line, command.path)));
  }
  return {};
}

}  // namespace z7::base
