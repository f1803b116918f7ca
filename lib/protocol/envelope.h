// The envelope that carries every message: a channel name and the body embedded as raw JSON.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/protocol/json_codec.h"

namespace z7::protocol {

// A received envelope, read once: its channel, and its body as the value of "data" (the last
// of duplicate keys), whose text is kept byte for byte as it stood in the frame.
struct Message {
  std::string Channel;
  Body Data;  // empty text, and reads as empty text does, when absent
};

// {"channel":<channel>,"data":<data>}; `data` must already be JSON text and is embedded as is.
std::string DumpMessage(std::string_view channel, std::string_view data);

// Whether `data` may stand as the data of an envelope: JSON text as it is (invalid UTF-8 is
// refused) that does not begin with a byte-order mark, which is allowed before a whole text
// only. The fault says which it is.
base::Result<void> CheckEmbeddable(std::string_view data);

// Reads an envelope, invalid UTF-8 and lone surrogate escapes inside its strings read as
// U+FFFD. Fails on text that is not a JSON object or whose "channel" is not a string. A null
// "data" is kept as the text null.
base::Result<Message> ParseMessage(std::string frame);

}  // namespace z7::protocol
