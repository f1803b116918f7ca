/*
 * Holds the two outbound errors as function-local statics, so every call returns the same object
 * and identity comparison works.
 */
#include "lib/websocket/outbound.h"

namespace z7::websocket {

const base::Error& ErrWebsocketTimeout() {
  static const base::Error error("websocket timeout");
  return error;
}

const base::Error& ErrConversationEnded() {
  static const base::Error error("conversation ended");
  return error;
}

}  // namespace z7::websocket
