// Windows has no systemd journal: service.log is the whole record there, as it is on a Linux
// machine without a journal.
#include "lib/logger/journal.h"

namespace z7::logger {

void ForwardToJournal(const std::string&, std::string) {}

void SendToJournal(Level, std::string_view, std::string_view, const std::source_location&) {}

}  // namespace z7::logger
