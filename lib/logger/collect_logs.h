// Extracts of the log files for a log report: the last 50 lines of each known log file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace z7::logger {

inline constexpr size_t kCollectedLinesPerFile = 50;

// Maps each readable file among install.log, servicectrl.log, stderr.txt, service.log and
// login.log in the folder to its last 50 LF-separated pieces, trimmed; pieces that quote a
// sent device log are replaced by a fixed text.
std::map<std::string, std::vector<std::string>> CollectLogs(const std::string& log_folder);

}  // namespace z7::logger
