// Entries sent as datagrams to the journal's socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "lib/logger/journal.h"

namespace z7::logger {
namespace {

// One socket to the journal. It closes when the last sender lets go of it.
struct Journal {
  Journal() = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  sockaddr_un address{};
  std::string identifier;
};

// Entries may be sent from any thread at any time, also while forwarding is re-pointed.
std::atomic<std::shared_ptr<const Journal>> the_journal;

}  // namespace

void ForwardToJournal(const std::string& socket_path, std::string identifier) {
  struct stat info {};
  if (::stat(socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
      socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    the_journal.store(nullptr);
    return;
  }
  auto journal = std::make_shared<Journal>();
  journal->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (journal->fd < 0) {
    the_journal.store(nullptr);
    return;
  }
  journal->address.sun_family = AF_UNIX;
  socket_path.copy(journal->address.sun_path, sizeof journal->address.sun_path - 1);
  journal->identifier = std::move(identifier);
  the_journal.store(std::move(journal));
}

void SendToJournal(Level level, std::string_view component, std::string_view message,
                   const std::source_location& where) {
  if (level > Level::kWarning) return;
  const std::shared_ptr<const Journal> journal = the_journal.load();
  if (journal == nullptr) return;
  const std::string entry = EncodeJournalEntry(level, journal->identifier, component, message, where);
  (void)::sendto(journal->fd, entry.data(), entry.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&journal->address), sizeof journal->address);
}

}  // namespace z7::logger
