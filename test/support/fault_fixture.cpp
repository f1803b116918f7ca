/*
 * Reads a process's resource counts from /proc and mounts a small tmpfs that a test can fill up
 * and free again. A failed mount does not throw; it leaves mounted_ false and the reason in
 * error_.
 */
#include "test/support/fault_fixture.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace z7::testing {

ProcessCounts CountsOf(pid_t pid) {
  ProcessCounts counts;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  // If the process is gone, the file does not open, the loop does not run and the counts stay 0.
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) counts.threads = std::stoi(line.substr(8));
    // For "VmRSS:   1234 kB", stol skips the blanks after the 6-character label and stops at "
    // kB", giving 1234.
    if (line.starts_with("VmRSS:")) counts.rss_kb = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++counts.fds;
  }
  return counts;
}

SmallFileSystem::SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
  std::filesystem::create_directories(path_);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "mount tmpfs on " + path_ + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts even while files there are still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

void SmallFileSystem::Fill() {
  std::ofstream filler(path_ + "/filler", std::ios::binary | std::ios::app);
  const std::string block(4096, 'f');
  // Flushing each 4096-byte block makes a full file system show at once, as a failed stream that
  // ends the loop.
  while (filler.write(block.data(), block.size()) && filler.flush()) {}
}

void SmallFileSystem::Free() { std::filesystem::remove(path_ + "/filler"); }

}  // namespace z7::testing
