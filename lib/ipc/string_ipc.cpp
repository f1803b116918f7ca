/*
 * Cuts the byte stream of a connection into delimited frames and sends bodies as such frames. Read
 * first looks for a complete frame in its buffer and turns to the connection only when there is
 * none, so frames that arrived together come out one per call, in order. The buffer positions
 * carry over between calls without a lock, so reads must not overlap.
 */
#include "lib/ipc/string_ipc.h"

#include <cstring>

#include "lib/ipc/log.h"

namespace z7::ipc {

const base::Error& ErrTokenTooLong() {
  static const base::Error err("token too long");
  return err;
}

// With the 13-byte delimiter, "ab" plus delimiter plus "cd" gives advance 15 and token "ab". An
// empty body yields an empty token, which differs from no token.
Split tokenize(std::string_view data, bool at_eof, std::string_view delimiter) {
  if (at_eof && data.empty()) return {};
  if (size_t p = data.find(delimiter); p != std::string_view::npos) {
    return {p + delimiter.size(), data.substr(0, p)};
  }
  if (at_eof) return {data.size(), data};
  return {};
}

StringIpc::StringIpc(Connection& m, std::string_view delimiter) : m(m), t(delimiter), buffer_(kMaxFrameSize, '\0') {}

base::Result<std::optional<std::string>> StringIpc::Read() {
  while (true) {
    const std::string_view pending(buffer_.data() + start_, end_ - start_);
    Split split = tokenize(pending, at_eof_, t);
    if (split.token) {
      start_ += split.advance;
      return std::string(*split.token);
    }
    if (at_eof_) return std::optional<std::string>();
    if (pending.size() >= kMaxFrameSize) {
      return base::Unexpected(base::Errorf("{} (no delimiter within {} bytes)", ErrTokenTooLong(), kMaxFrameSize));
    }
    // Pending input is shorter than the buffer here, so the move always frees space. Without it
    // the read would get an empty span, and its 0 would pass for end of input.
    if (end_ == buffer_.size()) {  // make room at the back for what is still to come
      std::memmove(buffer_.data(), pending.data(), pending.size());
      start_ = 0;
      end_ = pending.size();
    }
    auto n = m.Read(std::span(buffer_).subspan(end_));
    if (!n) return base::Unexpected(n.error());
    // The loop goes round once more, so that tokenize can hand out leftover bytes as a final
    // frame.
    if (*n == 0) at_eof_ = true;
    end_ += *n;
  }
}

base::Result<void> StringIpc::Write(std::string_view body) {
  if (body.find(t) != std::string_view::npos) {
    return base::Unexpected(base::Errorf("frame body of {} bytes holds the delimiter", body.size()));
  }
  if (body.size() + t.size() > kMaxFrameSize) {
    return base::Unexpected(base::Errorf("{} (frame body of {} bytes, at most {})", ErrTokenTooLong(), body.size(),
                                         kMaxFrameSize - t.size()));
  }
  std::string frame;
  frame.reserve(body.size() + t.size());
  frame.append(body).append(t);
  auto written = m.Write(frame);
  if (!written) Log().Error("write frame failed ({})", written.error());
  return written;
}

}  // namespace z7::ipc
