// What the fault tests share: an enrolled, approved PC whose agent executable talks to the
// test cloud, the agent's resource counts from /proc, and small file systems of a fixed size.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test/support/agent_process.h"
#include "test/support/enrolled_device.h"
#include "test/support/temp_root.h"
#include "test/support/test_cloud.h"
#include "test/support/test_keys.h"

namespace z7::testing {

inline constexpr std::chrono::milliseconds kStopBound{5000};

// Threads, open descriptors and resident memory of a process.
struct ProcessCounts {
  int threads = 0;
  int fds = 0;
  long rss_kb = 0;
};
ProcessCounts CountsOf(pid_t pid);

// A tmpfs of `bytes` mounted on `path` (created if missing) while the object lives. Mounting
// needs CAP_SYS_ADMIN; mounted() says whether it worked and error() why not.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& path, size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Writes a filler file until the file system has no space left.
  void Fill();
  // Removes the filler again.
  void Free();

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

class AgentWithCloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A PC with the agent installed and enrolled with `status`, pointing at the test cloud.
  void Install(std::string_view status);
  void WriteData(std::string_view name, std::string_view content) const;
  // The cloud answers both start-up questions, the status with `status`.
  void AnswerStartUp(std::string_view status);
  // Starts the agent; `timescale` shortens its waits (back-off, upload pace) by that factor.
  void Start(int timescale = 1);
  // SIGTERM; the exit status if the agent ended within the stop bound.
  std::optional<int> Stop();
  // SIGKILL, and waits until the process is gone.
  void Kill();

  std::string ServiceLog() const;
  bool LogSays(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
  // An envelope from the cloud to the device.
  bool Send(std::string_view channel, std::string_view body);
  // The next body the agent sent on `channel`, other channels skipped.
  std::optional<std::string> Next(std::string_view channel, std::chrono::milliseconds timeout);

  static inline DeviceSecrets* secrets_;
  static inline TestPki* pki_;
  TempRoot root_;
  std::unique_ptr<TestCloud> cloud_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace z7::testing
