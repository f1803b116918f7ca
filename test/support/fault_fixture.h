// What the fault tests share besides the agent on the test cloud: the agent's resource counts
// from /proc, and small file systems of a fixed size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace z7::testing {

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

}  // namespace z7::testing
