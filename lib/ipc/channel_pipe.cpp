/*
 * Passes each body through the pipes in turn, one's output feeding the next; the first pipe that
 * fails ends the call.
 */
#include "lib/ipc/channel_pipe.h"

namespace z7::ipc {

base::Result<std::optional<std::string>> ChannelPipe::Read() {
  auto frame = c.Read();
  // An error or the end of input bypasses the pipes.
  if (!frame || !frame->has_value()) return frame;
  std::string body = std::move(**frame);
  for (const auto& pipe : d) {
    auto transformed = pipe->Read(body);
    if (!transformed) return base::Unexpected(transformed.error());
    body = std::move(*transformed);
  }
  return body;
}

base::Result<void> ChannelPipe::Write(std::string_view body) {
  std::string out(body);
  // With A then B added, B runs first, so a peer's Read, A then B, undoes both.
  for (auto it = d.rbegin(); it != d.rend(); ++it) {
    auto transformed = (*it)->Write(out);
    if (!transformed) return base::Unexpected(transformed.error());
    out = std::move(*transformed);
  }
  return c.Write(out);
}

}  // namespace z7::ipc
