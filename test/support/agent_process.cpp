/*
 * Starts a program as a child process with an environment the test controls, then lets the test
 * signal it, wait for its end and look at it through /proc. The constructor forks and opens a
 * pidfd, which WaitExit and Running poll to learn that the child has ended. WaitExit reaps the
 * child and sets ended_, which tells the destructor to leave the pid alone. Captured output goes
 * to a file that Stdout reads and the destructor removes.
 */
#include "test/support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test/support/temp_root.h"

extern char** environ;

namespace z7::testing {

AgentProcess::AgentProcess(const std::string& executable, const std::string& root,
                           const std::map<std::string, std::string>& extra_env, StandardStreams streams)
    : stdout_path_(root + ".stdout") {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Names set below are dropped here, so that the child does not get two values for one name. An
    // inherited NOTIFY_SOCKET would let it report to the service manager of the test run.
    if (name != "VELMZ7IA_ROOT" && name != "NOTIFY_SOCKET" && !extra_env.contains(name)) env_text.push_back(entry);
  }
  env_text.push_back("VELMZ7IA_ROOT=" + root);
  for (const auto& [name, value] : extra_env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into env_text, which must not change from here until execve.
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const int out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) throw std::runtime_error("cannot create " + stdout_path_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child never returns to the test: execve replaces it, or _exit ends it without the parent's
  // exit handlers, so an executable that cannot be started shows as status 127.
  if (pid_ == 0) {
    // The test process may have signals blocked; the agent must start as systemd starts it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (streams == StandardStreams::kClosed) {
      for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) ::close(fd);
    } else {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    ::execve(executable.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(out);
  // A pidfd turns readable when the process ends, so poll can wait for that with a time-out.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd_ < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
}

AgentProcess::~AgentProcess() {
  // Once reaped, the pid may belong to another process and must not be killed.
  if (!ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(pidfd_);
  std::filesystem::remove(stdout_path_);
}

void AgentProcess::Signal(int signal_number) const { ::kill(pid_, signal_number); }

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (!ended_) {
    pollfd ended{pidfd_, POLLIN, 0};
    // On a time-out ended_ stays false, so the caller may wait again.
    if (::poll(&ended, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    if (WIFEXITED(status)) exit_status_ = WEXITSTATUS(status);
  }
  return exit_status_;
}

bool AgentProcess::Running() {
  pollfd ended{pidfd_, POLLIN, 0};
  // A child that has ended but is not yet reaped already counts as not running.
  return !ended_ && ::poll(&ended, 1, 0) == 0;
}

std::multiset<std::string> AgentProcess::ThreadNames() const {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
    std::string name = ReadFile(task.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

std::string AgentProcess::Stdout() const { return ReadFile(stdout_path_); }

std::string AgentProcess::DescriptorTarget(int fd) const {
  std::error_code ec;
  // A descriptor that is not open gives an empty string, not an exception.
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), ec).string();
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    // Checked after the read, so even a zero time-out looks at the file once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace z7::testing
