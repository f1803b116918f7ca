// A sign-in client for tests: a raw connection to the socket that can half-close, with the
// framing (and, after sign-in, the encryption) of the real peer on top.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/ipc/channel_pipe.h"
#include "lib/ipc/encrypted_channel.h"
#include "lib/ipc/socket.h"
#include "lib/ipc/string_ipc.h"

namespace z7::testing {

class FdConnection : public ipc::Connection {
 public:
  explicit FdConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~FdConnection() override { ::close(fd_); }
  bool connected() const { return connected_; }
  base::Result<size_t> Read(std::span<char> buffer) override {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) return base::Unexpected(base::Error::FromErrno(errno, "test read"));
    return static_cast<size_t>(n);
  }
  base::Result<void> Write(std::string_view bytes) override {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      return base::Unexpected(base::Error::FromErrno(errno, "test write"));
    }
    return {};
  }
  void ShutdownRead() override { ::shutdown(fd_, SHUT_RD); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // True when bytes (or the end of input) arrive within the time-out.
  bool WaitReadable(int timeout_ms) {
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, timeout_ms) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class Client {
 public:
  explicit Client(const std::string& path) : conn_(path), ipc_(conn_, ipc::kDelimiter), channel_(ipc_) {}

  bool connected() const { return conn_.connected(); }
  // Raw bytes, framing included.
  void SendRaw(std::string_view bytes) { ASSERT_OK(conn_.Write(bytes)); }
  // One frame through the channel (encrypted once signed in).
  void Send(std::string_view body) { ASSERT_TRUE(TrySend(body)); }
  // The same for a client that the server may have turned away: false when it has.
  bool TrySend(std::string_view body) { return channel_.Write(body).has_value(); }
  // The next frame body; empty at end of input or on an error.
  std::optional<std::string> Receive() {
    auto frame = channel_.Read();
    return frame ? *frame : std::nullopt;
  }
  void Encrypt(std::span<const std::uint8_t> key) { channel_.AddPipe(*ipc::NewEncryptedChannel(key)); }
  void ShutdownWrite() { conn_.ShutdownWrite(); }
  bool WaitReadable(int timeout_ms) { return conn_.WaitReadable(timeout_ms); }

 private:
  FdConnection conn_;
  ipc::StringIpc ipc_;
  ipc::ChannelPipe channel_;
};

}  // namespace z7::testing
