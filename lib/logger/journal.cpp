#include "lib/logger/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace z7::logger {
namespace {

struct Journal {
  int fd = -1;
  sockaddr_un address{};
  std::string identifier;
};

std::atomic<const Journal*> the_journal{nullptr};

// syslog's priorities, which the journal keeps: 2 critical, 3 error, 4 warning.
int Priority(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal: return 2;
    case Level::kError: return 3;
    default: return 4;
  }
}

void AppendJournalField(std::string& out, std::string_view key, std::string_view value) {
  if (value.find('\n') == std::string_view::npos) {
    out.append(key).append("=").append(value).append("\n");
    return;
  }
  out.append(key).append("\n");
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  out.append(value).append("\n");
}

}  // namespace

std::string EncodeJournalEntry(Level level, std::string_view identifier, std::string_view component,
                               std::string_view message, const std::source_location& where) {
  std::string out;
  AppendJournalField(out, "PRIORITY", std::to_string(Priority(level)));
  AppendJournalField(out, "SYSLOG_IDENTIFIER", identifier);
  if (!component.empty()) AppendJournalField(out, "COMPONENT", component);
  AppendJournalField(out, "MESSAGE", message);
  AppendJournalField(out, "CODE_FILE", where.file_name());
  AppendJournalField(out, "CODE_LINE", std::to_string(where.line()));
  AppendJournalField(out, "CODE_FUNC", where.function_name());
  return out;
}

void ForwardToJournal(const std::string& socket_path, std::string identifier) {
  struct stat info {};
  if (::stat(socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  auto journal = std::make_unique<Journal>();
  if (socket_path.size() >= sizeof journal->address.sun_path) return;
  journal->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (journal->fd < 0) return;
  journal->address.sun_family = AF_UNIX;
  socket_path.copy(journal->address.sun_path, sizeof journal->address.sun_path - 1);
  journal->identifier = std::move(identifier);
  // Set once for the process and kept to its end: entries may be sent from any thread at any time.
  static std::once_flag once;
  std::call_once(once, [&] { the_journal.store(journal.release()); });
  if (journal) ::close(journal->fd);
}

void SendToJournal(Level level, std::string_view component, std::string_view message,
                   const std::source_location& where) {
  if (level > Level::kWarning) return;
  const Journal* journal = the_journal.load();
  if (journal == nullptr) return;
  const std::string entry = EncodeJournalEntry(level, journal->identifier, component, message, where);
  (void)::sendto(journal->fd, entry.data(), entry.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&journal->address), sizeof journal->address);
}

}  // namespace z7::logger
