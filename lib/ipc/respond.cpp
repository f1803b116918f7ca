/*
 * Encodes a record to JSON text and writes it to the given channel. responseClient sends the
 * record as it is, while responseError first wraps a code and reason in a Response. In both, an
 * encoding failure ends the call before anything is written, and the caller gets no sign of it
 * beyond the log.
 */
#include "lib/ipc/respond.h"

#include <string>

#include "lib/ipc/log.h"

namespace z7::ipc {

void responseClient(const Json& record, IChannel& channel) {
  auto text = EncodeJson(record);
  if (!text) {
    Log().Error("Fail to encode response ({})", text.error());
    return;
  }
  if (auto written = channel.Write(*text); !written) Log().Error("Response failed ({})", written.error());
}

void responseError(IChannel& channel, int error_code, std::string_view reason) {
  Response response;
  response.SetData(false, ErrorResult{error_code, std::string(reason)}.ToJson());
  auto text = EncodeJson(response.ToJson());
  if (!text) {
    Log().Error("Encode response failed ({})", text.error());
    return;
  }
  if (auto written = channel.Write(*text); !written) Log().Error("Send response failed ({})", written.error());
}

}  // namespace z7::ipc
