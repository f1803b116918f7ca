// The envelope that carries every message: a channel name and the body embedded as raw JSON.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::protocol {

struct Message {
  std::string Channel;
  std::string Data;  // the body's JSON text as it stood in the frame; empty when absent
};

// {"channel":<channel>,"data":<data>}; `data` must already be JSON text and is embedded as is.
std::string DumpMessage(std::string_view channel, std::string_view data);

// Reads an envelope, keeping `data` byte for byte except that invalid UTF-8 and lone
// surrogate escapes inside its strings become U+FFFD. Fails on text that is not a JSON
// object or whose "channel" is not a string. A null "data" is kept as the text null.
base::Result<Message> ParseMessage(std::string_view frame);

}  // namespace z7::protocol
