// A frame channel with a stack of body transformations on top: incoming bodies pass the
// pipes in the order they were added, outgoing bodies in the reverse order.
#pragma once

#include <memory>
#include <vector>

#include "lib/ipc/channel.h"

namespace z7::ipc {

class ChannelPipe : public IChannel {
 public:
  explicit ChannelPipe(IChannel& c) : c(c) {}

  void AddPipe(std::unique_ptr<IPipe> pipe) { d.push_back(std::move(pipe)); }

  base::Result<std::optional<std::string>> Read() override;
  base::Result<void> Write(std::string_view body) override;

 private:
  IChannel& c;
  std::vector<std::unique_ptr<IPipe>> d;
};

}  // namespace z7::ipc
