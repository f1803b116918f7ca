#include "lib/logger/collect_logs.h"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace z7::logger {
namespace {

constexpr std::array<std::string_view, 5> kCollectedFiles = {"install.log", "servicectrl.log", "stderr.txt",
                                                              "service.log", "login.log"};

bool ReadWhole(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  content = std::move(buffer).str();
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& log_folder) {
  std::map<std::string, std::vector<std::string>> logs;
  for (std::string_view name : kCollectedFiles) {
    std::string content;
    if (!ReadWhole(log_folder + "/" + std::string(name), content)) continue;

    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
      const size_t end = content.find('\n', start);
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
        lines.emplace_back(TrimSpace(pieces[i]));
      }
    }
    logs.emplace(name, std::move(lines));
  }
  return logs;
}

}  // namespace z7::logger
