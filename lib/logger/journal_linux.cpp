// Entries sent as datagrams to the journal's socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "lib/logger/journal.h"

namespace z7::logger {
namespace {

struct Journal {
  int fd = -1;
  sockaddr_un address{};
  std::string identifier;
};

std::atomic<const Journal*> the_journal{nullptr};

}  // namespace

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
