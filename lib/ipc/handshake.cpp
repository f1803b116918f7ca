#include "lib/ipc/handshake.h"

#include "lib/ipc/envelope.h"
#include "lib/ipc/respond.h"

namespace z7::ipc {

// The handshake needs the login broker and the verifier store, which this build does not
// have yet: the client is told so rather than left waiting.
base::Result<srp::Bytes> srpHandshake(std::string_view, ChannelPipe& channel) {
  ResponseWithError response;
  response.SetErrorCode(code::kFailure, "internal error");
  responseClient(response.ToJson(), channel);
  return base::Unexpected(base::Error("sign-in handshake is not available in this build"));
}

}  // namespace z7::ipc
