// Writing one answer to the client as one frame; failures are logged, not returned, since
// nothing better can be done for a client that cannot be answered.
#pragma once

#include <string_view>

#include "lib/ipc/channel.h"
#include "lib/ipc/envelope.h"

namespace z7::ipc {

// Writes the record as one frame.
void responseClient(const Json& record, IChannel& channel);
// Writes a Response with success false and an ErrorResult of the code and reason.
void responseError(IChannel& channel, int error_code, std::string_view reason);

}  // namespace z7::ipc
