/*
 * Appends log entries to one file and shifts it into numbered files when it has grown too large.
 * Write holds the lock throughout, opens the file on first need, tests its size, rotates if
 * necessary and then writes. The helpers ending in Locked rely on that lock being held. After a
 * failed open or rotation fd_ is negative, so the next Write tries to open the file again.
 */
#include "lib/logger/rotate_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "lib/base/fd_io.h"
#include "lib/logger/stderr_file.h"

namespace z7::logger {
namespace {

// The caller passes errno as a value, because writing the report may change errno before the error
// is built.
base::Error ReportFailure(std::string_view what, const std::string& path, int err) {
  WriteStderrFile(fmt::format("{} '{}'", what, path));
  return base::Error::FromErrno(err, fmt::format("{} '{}'", what, path));
}

std::string Numbered(const std::string& path, int n) { return fmt::format("{}_{}", path, n); }

}  // namespace

RotateLogWriter::~RotateLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> RotateLogWriter::OpenLocked() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return base::Unexpected(ReportFailure("Failed to open log at", path_, errno));
  return {};
}

base::Result<void> RotateLogWriter::RotateLocked() {
  const int closed = ::close(fd_);
  // Forgotten even when close reports a failure: the descriptor must not be used or closed a
  // second time.
  fd_ = -1;
  if (closed != 0) return base::Unexpected(ReportFailure("Failed to close log at", path_, errno));
  // Renames and the delete may fail (a file missing, say); writing goes on regardless.
  ::unlink(Numbered(path_, kRotatedFileCount).c_str());
  // Goes from the highest number down, so that no rename overwrites a file still waiting to move:
  // 15 becomes 16, then 14 becomes 15, and at last 1 becomes 2, which frees 1 for the current
  // file.
  for (int n = kRotatedFileCount - 1; n >= 1; --n) {
    ::rename(Numbered(path_, n).c_str(), Numbered(path_, n + 1).c_str());
  }
  ::rename(path_.c_str(), Numbered(path_, 1).c_str());
  return OpenLocked();
}

base::Result<size_t> RotateLogWriter::Write(std::string_view bytes) {
  std::lock_guard guard(lock_);
  if (fd_ < 0) {
    if (auto opened = OpenLocked(); !opened) return base::Unexpected(opened.error());
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return base::Unexpected(ReportFailure("Failed to stat log at", path_, errno));
  // The size before this write decides, so a file of exactly 1048576 bytes still takes the entry
  // and ends up above the limit.
  if (info.st_size > kRotateSizeLimit) {
    if (auto rotated = RotateLocked(); !rotated) return base::Unexpected(rotated.error());
  }
  if (const int err = base::WriteAll(fd_, bytes); err != 0) {
    ReportWriteFailureLocked(err);
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("write {}", path_)));
  }
  return bytes.size();
}

void RotateLogWriter::ReportWriteFailureLocked(int err) {
  const auto now = clock_();
  // The flag lets the first failure through, while last_write_report_ holds no real time yet. A
  // failure exactly 60 seconds after the last report is reported again.
  if (write_failure_reported_ && now - last_write_report_ < kWriteFailureReportInterval) return;
  write_failure_reported_ = true;
  last_write_report_ = now;
  WriteStderrFile(base::Error::FromErrno(err, fmt::format("Failed to write log at '{}'", path_)).message());
}

std::shared_ptr<RotateLogWriter> RotateLogWriterFor(const std::string& path) {
  static std::mutex mu;
  // Allocated and never deleted, so the map is still there for code that logs during static
  // destruction.
  static auto* writers = new std::map<std::string, std::shared_ptr<RotateLogWriter>>();
  std::lock_guard guard(mu);
  // A new path gets an empty pointer here, which the next line fills. Paths are compared as text.
  auto& writer = (*writers)[path];
  if (!writer) writer = std::make_shared<RotateLogWriter>(path);
  return writer;
}

}  // namespace z7::logger
