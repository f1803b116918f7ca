// Framing on the sign-in socket: each frame is its body followed by a 13-byte delimiter,
// and a frame must fit in 65,536 bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/ipc/channel.h"
#include "lib/ipc/socket.h"

namespace z7::ipc {

inline constexpr std::string_view kDelimiter = "^^2552*1814^^";
// Largest frame, body and delimiter together.
inline constexpr size_t kMaxFrameSize = 65536;

// A frame that does not fit in kMaxFrameSize.
const base::Error& ErrTokenTooLong();

// One step of cutting buffered input into frames: how many bytes to consume and the frame
// body found, if any. Neither means more input is needed (or, at end of input, that none
// is left).
struct Split {
  size_t advance = 0;
  std::optional<std::string_view> token;
};
Split tokenize(std::string_view data, bool at_eof, std::string_view delimiter);

class StringIpc : public IChannel {
 public:
  StringIpc(Connection& m, std::string_view delimiter);

  base::Result<std::optional<std::string>> Read() override;
  // Refuses a body that holds the delimiter or would make the frame too long: the peer
  // could not cut it back out.
  base::Result<void> Write(std::string_view body) override;

 private:
  Connection& m;
  std::string t;
  // Input read but not yet cut into frames lies in buffer_[start_, end_).
  std::string buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool at_eof_ = false;
};

}  // namespace z7::ipc
