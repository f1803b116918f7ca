/*
 * Keeps a copy of the original standard output for the report and points descriptor 1 at another
 * sink. Divert has to run before a library writes its first line, or that line lands in the
 * report.
 */
#include "tools/common/report_output.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "lib/base/fd_io.h"

namespace z7::tools {

base::Result<ReportOutput> ReportOutput::Divert(bool show_library_logs) {
  // The minimum of 3 keeps the copy off descriptors 0 to 2, even if one of them is closed.
  const int report = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (report < 0) return base::Unexpected(base::Error::FromErrno(errno, "duplicate the standard output"));
  // Owns the copy from here, so the error returns below close it.
  ReportOutput output(report);
  const int sink = show_library_logs ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) return base::Unexpected(base::Error::FromErrno(errno, "open the library log sink"));
  const bool moved = ::dup2(sink, STDOUT_FILENO) >= 0;
  const int err = errno;
  ::close(sink);
  if (!moved) return base::Unexpected(base::Error::FromErrno(err, "redirect the standard output"));
  return output;
}

ReportOutput::ReportOutput(ReportOutput&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ReportOutput::~ReportOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportOutput::Print(std::string_view text) const { (void)base::WriteAll(fd_, text); }

}  // namespace z7::tools
