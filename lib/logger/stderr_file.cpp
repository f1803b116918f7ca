/*
 * Turns a file into the process's standard error and writes to it. InitStdErrFile opens the file,
 * writes the banner and only then puts the file on descriptor 2, so a failure before that leaves
 * an already open standard error as it was. WriteStderrFile uses whatever descriptor 2 refers to,
 * so it works before that call too.
 */
#include "lib/logger/stderr_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/fd_io.h"
#include "lib/logger/local_time.h"

namespace z7::logger {

std::string BannerTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const std::time_t seconds = system_clock::to_time_t(time);
  const LocalTime local = ToLocalTime(seconds);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.fields);
  std::string text = date;
  auto nanos = duration_cast<nanoseconds>(time.time_since_epoch()).count() % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000;
  if (nanos != 0) {
    // Padded to nine digits first, since leading zeros count: 5000000 nanoseconds become
    // "005000000" and then "005". The value is not zero, so a digit to keep is always found.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  const long offset = local.utc_offset_seconds;
  // The sign is printed separately, so hours and minutes come from the magnitude: -5400 seconds
  // give "-0130".
  const long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{} {}{:02}{:02} {}", text, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60,
                     local.zone);
}

base::Result<void> InitStdErrFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::Unexpected(base::Error::FromErrno(errno, fmt::format("open {}", path)));
  const std::string banner = fmt::format("\n\nInit at {}\n\r\n", BannerTime(std::chrono::system_clock::now()));
  if (const int err = base::WriteAll(fd, banner); err != 0) {
    if (fd != STDERR_FILENO) ::close(fd);
    return base::Unexpected(base::Error::FromErrno(err, fmt::format("write {}", path)));
  }
  if (::dup2(fd, STDERR_FILENO) < 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return base::Unexpected(base::Error::FromErrno(err, "dup2 onto standard error"));
  }
  // Descriptor 2 now holds the file open for the rest of the process; when it was closed
  // before, open handed out 2 itself, and closing it would close standard error again.
  if (fd != STDERR_FILENO) ::close(fd);
  return {};
}

void WriteStderrFile(std::string_view text) {
  std::string line(text);
  line += "\r\n";
  (void)base::WriteAll(STDERR_FILENO, line);
}

}  // namespace z7::logger
