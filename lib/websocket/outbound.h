// "Send this body on this channel": all that the handlers, the reporter, the uploader and the
// login broker need of the cloud conversation, so that each can be tested with a fake.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/protocol/json_codec.h"

namespace z7::websocket {

// Returned when the outbound queue stayed full; callers compare by identity.
const base::Error& ErrWebsocketTimeout();
// Returned when the conversation had ended before the envelope was queued: nothing will send
// it. Callers compare by identity.
const base::Error& ErrConversationEnded();

class Outbound {
 public:
  virtual ~Outbound() = default;

  // Queues `body_json`, a JSON text, as the data of an envelope on `channel`. Fails as the
  // conversation's BufferResponse does: ErrWebsocketTimeout when the queue stayed full,
  // ErrConversationEnded when nothing would have sent it. Success means it was queued on a
  // live conversation (the cloud acknowledges nothing, so it may still be lost if the
  // connection fails before the sender has written it).
  virtual base::Result<void> SendJson(std::string_view channel, std::string_view body_json) = 0;

  template <typename Body>
  base::Result<void> Send(std::string_view channel, const Body& body) {
    return SendJson(channel, protocol::Dump(body));
  }
};

}  // namespace z7::websocket
