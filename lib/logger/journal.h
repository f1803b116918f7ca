// Warnings and errors also go to the systemd journal, where administrators look first
// (journalctl -u velmz7ia-service), each with the component that logged it; service.log stays
// the full record. Entries are sent as datagrams of the journal's native protocol, never
// waited for: an entry the journal cannot take at once is left to service.log alone.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "lib/logger/level.h"

namespace z7::logger {

// From now on entries at warning level and more severe go to the journal socket at
// `socket_path` as well, marked SYSLOG_IDENTIFIER=`identifier`; to no journal when no socket is
// there (no journal on this machine, or a test's system root without one).
void ForwardToJournal(const std::string& socket_path, std::string identifier);

// Sends one entry when forwarding is on and the level is warning or more severe.
void SendToJournal(Level level, std::string_view component, std::string_view message,
                   const std::source_location& where);

// The journal's native encoding of one entry: KEY=value lines, a value holding a newline as
// KEY, newline, its length as 64-bit little-endian, the value and a newline.
std::string EncodeJournalEntry(Level level, std::string_view identifier, std::string_view component,
                               std::string_view message, const std::source_location& where);

}  // namespace z7::logger
