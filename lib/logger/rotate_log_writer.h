// The writer of one log file, shared by every logger that writes to that path: it rotates the
// file into 16 numbered files once it has grown past 1 MiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::logger {

inline constexpr long kRotateSizeLimit = 1048576;
inline constexpr int kRotatedFileCount = 16;
// A failing disk fails every write: one report per interval is enough to tell.
inline constexpr std::chrono::seconds kWriteFailureReportInterval{60};

class RotateLogWriter {
 public:
  using Clock = std::chrono::steady_clock::time_point (*)();
  explicit RotateLogWriter(std::string path, Clock clock = std::chrono::steady_clock::now)
      : path_(std::move(path)), clock_(clock) {}
  ~RotateLogWriter();
  RotateLogWriter(const RotateLogWriter&) = delete;
  RotateLogWriter& operator=(const RotateLogWriter&) = delete;

  // Writes the bytes in one piece; first rotates when the file is larger than the limit.
  // Failures of the file itself are reported on the standard-error file as well; failed
  // writes (a full disk, an I/O error) at most once per report interval.
  base::Result<size_t> Write(std::string_view bytes);

  const std::string& path() const { return path_; }

 private:
  base::Result<void> OpenLocked();
  base::Result<void> RotateLocked();
  void ReportWriteFailureLocked(int err);

  std::mutex lock_;
  const std::string path_;
  const Clock clock_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point last_write_report_{};
  bool write_failure_reported_ = false;
};

// The one writer for the path, created on first need.
std::shared_ptr<RotateLogWriter> RotateLogWriterFor(const std::string& path);

}  // namespace z7::logger
