// Runs the real agent executable under a temporary system root and watches what it does.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace z7::testing {

// What the agent's descriptors 0, 1 and 2 are at start.
enum class StandardStreams {
  kCaptured,  // standard output and error go to a file beside the root
  kClosed,    // all three closed, as a careless parent may start it
};

class AgentProcess {
 public:
  // Starts `executable` with VELMZ7IA_ROOT=root and the extra environment.
  AgentProcess(const std::string& executable, const std::string& root,
               const std::map<std::string, std::string>& extra_env = {},
               StandardStreams streams = StandardStreams::kCaptured);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends the signal.
  void Signal(int signal_number) const;
  // Waits for the process to end; its exit status, or none when it did not end in time
  // (or ended by a signal).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  // Names of the process's threads (from /proc), e.g. "z7-pipe".
  std::multiset<std::string> ThreadNames() const;
  std::string Stdout() const;
  // What the process's descriptor `fd` refers to (from /proc).
  std::string DescriptorTarget(int fd) const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::string stdout_path_;
  std::optional<int> exit_status_;
  bool ended_ = false;
};

// Polls the file until it contains the text or the time-out passes.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout);

}  // namespace z7::testing
