// The companion programs print their report on the standard output. The agent's libraries
// log to the standard output too until they are pointed at a file, so a program first moves
// descriptor 1 aside and writes its report through a copy of the original.
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace z7::tools {

class ReportOutput {
 public:
  // Library log lines go to the standard error when `show_library_logs`, else nowhere.
  static base::Result<ReportOutput> Divert(bool show_library_logs);
  ~ReportOutput();
  ReportOutput(ReportOutput&& other) noexcept;
  ReportOutput(const ReportOutput&) = delete;
  ReportOutput& operator=(const ReportOutput&) = delete;
  ReportOutput& operator=(ReportOutput&&) = delete;

  // Writes the text to the original standard output; a failure is ignored.
  void Print(std::string_view text) const;
  int fd() const { return fd_; }

 private:
  explicit ReportOutput(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace z7::tools
