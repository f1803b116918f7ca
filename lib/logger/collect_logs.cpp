/*
 * Reads a fixed set of log files, splits each at line feeds and returns the tail of each under its
 * file name. A file that cannot be read is left out of the map, whereas an empty one appears with
 * a single empty line.
 */
#include "lib/logger/collect_logs.h"

#include <array>
#include <string_view>

#include "lib/base/fd_io.h"
#include "lib/base/strings.h"

namespace z7::logger {
namespace {

constexpr std::array<std::string_view, 5> kCollectedFiles = {"install.log", "servicectrl.log", "stderr.txt",
                                                             "service.log", "login.log"};

}  // namespace

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& log_folder) {
  std::map<std::string, std::vector<std::string>> logs;
  for (std::string_view name : kCollectedFiles) {
    const auto read = base::ReadWholeFile(log_folder + "/" + std::string(name));
    if (!read) continue;
    const std::string& content = *read;

    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
      const size_t end = content.find('\n', start);
      // The last piece runs to the end of the content, so "a\nb\n" gives "a", "b" and an empty
      // piece, which counts towards the limit. The pieces are views into content; only the kept
      // ones are copied.
      pieces.push_back(std::string_view(content).substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const size_t first = pieces.size() > kCollectedLinesPerFile ? pieces.size() - kCollectedLinesPerFile : 0;
    std::vector<std::string> lines;
    lines.reserve(pieces.size() - first);
    for (size_t i = first; i < pieces.size(); ++i) {
      if (pieces[i].find(">>> [deviceLog]") != std::string_view::npos) {
        lines.emplace_back("[deviceLog] (content)");
      } else {
        lines.emplace_back(base::TrimSpace(pieces[i]));
      }
    }
    logs.emplace(name, std::move(lines));
  }
  return logs;
}

}  // namespace z7::logger
