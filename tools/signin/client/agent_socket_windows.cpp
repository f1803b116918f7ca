// Windows form of the client's socket: the agent's named pipe, opened for overlapped I/O, each
// read and write waited for until the deadline and cancelled at it.
#include <windows.h>

#include <chrono>

#include "lib/base/win32.h"
#include "lib/ipc/pipe_windows.h"
#include "tools/signin/client/agent_socket.h"
#include "tools/signin/client/errors.h"

namespace z7::signin {
namespace {

// Rounded up to whole milliseconds: 0.2 ms left becomes 1, so a wait does not end just short of
// the deadline. A finite deadline must not come out as INFINITE, which would wait for ever, so
// longer times are capped one below it.
DWORD WaitMilliseconds(const base::Deadline& deadline) {
  if (deadline.is_never()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// Owns both handles and closes them when destroyed. The single event is shared by reads and
// writes, so only one transfer may be in flight at a time.
class PipeAgentConnection : public AgentConnection {
 public:
  PipeAgentConnection(HANDLE pipe, HANDLE event, base::Deadline deadline)
      : pipe_(pipe), event_(event), deadline_(deadline) {}
  ~PipeAgentConnection() override {
    ::CloseHandle(event_);
    ::CloseHandle(pipe_);
  }
  PipeAgentConnection(const PipeAgentConnection&) = delete;
  PipeAgentConnection& operator=(const PipeAgentConnection&) = delete;

  void SetDeadline(base::Deadline deadline) override { deadline_ = deadline; }

  // Turns a pipe that the agent closed into 0 bytes, the end of input, as recv does on a socket; a
  // time-out or another fault stays an error.
  base::Result<size_t> Read(std::span<char> buffer) override {
    if (readShut_) return size_t{0};
    auto n = Transfer(buffer.data(), buffer.size(), false, "reading");
    if (!n && ended_) return size_t{0};
    return n;
  }

  base::Result<void> Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      // The cast only lets both directions share Transfer, since WriteFile does not change the
      // buffer. One call moves at most 64 KiB, so 150,000 bytes go out as 65,536, 65,536 and
      // 18,928, all against the same deadline.
      auto n = Transfer(const_cast<char*>(bytes.data()), bytes.size(), true, "writing");
      if (!n) return base::Unexpected(n.error());
      bytes.remove_prefix(*n);
    }
    return {};
  }

  // Touches only the flag: later reads report the end of input without asking the pipe, and writes
  // still go through.
  void ShutdownRead() override { readShut_ = true; }

 private:
  // One overlapped read or write, waited for until the deadline.
  base::Result<size_t> Transfer(char* data, size_t size, bool write, std::string_view what) {
    OVERLAPPED io{};
    io.hEvent = event_;
    ::ResetEvent(event_);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 64 * 1024));
    const BOOL started =
        write ? ::WriteFile(pipe_, data, chunk, nullptr, &io) : ::ReadFile(pipe_, data, chunk, nullptr, &io);
    // ERROR_IO_PENDING means the transfer is under way. One that completes at once signals the
    // event too, so both cases go on to the same wait.
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return Failed(::GetLastError(), what);
    if (::WaitForSingleObject(event_, WaitMilliseconds(deadline_)) == WAIT_TIMEOUT) {
      ::CancelIoEx(pipe_, &io);
      // The cancel is only a request. Waiting here (TRUE) until the transfer has really ended
      // keeps the system from writing to `io` or `data` after this frame has returned.
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_, &io, &ignored, TRUE);
      return base::Unexpected(base::Errorf("{} ({})", ErrAgentTimeout(), what));
    }
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe_, &io, &moved, FALSE)) return Failed(::GetLastError(), what);
    return size_t{moved};
  }

  // Sets `ended_` for the errors that mean the other end is gone, which is how Read tells a close
  // from other failures.
  std::unexpected<base::Error> Failed(DWORD error, std::string_view what) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) {
      ended_ = true;
      return base::Unexpected(base::Errorf("{} ({})", ErrAgentClosed(), what));
    }
    return base::Unexpected(base::WindowsError(error, std::string(what) + " the agent's pipe"));
  }

  HANDLE pipe_;
  HANDLE event_;
  base::Deadline deadline_;
  bool readShut_ = false;
  bool ended_ = false;  // the agent closed its end
};

}  // namespace

// The pipe's name is the system's, whatever the system root.
base::Result<std::string> DefaultSocketPath() { return std::string(ipc::kServicePipe); }

base::Result<std::unique_ptr<AgentConnection>> DialAgent(const std::string& path, base::Deadline deadline) {
  const std::wstring name = base::ToWide(path);
  // Opening is tried again after each wait, because another client may take the freed instance
  // first. The wait is at least 1 ms, since WaitNamedPipe reads 0 as the pipe's own default
  // time-out.
  while (true) {
    // The agent may learn who the client is, and may not act as it.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      // Manual-reset and initially clear: a finished wait leaves it signalled, so Transfer resets
      // it before the next operation.
      HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
      if (event == nullptr) {
        ::CloseHandle(pipe);
        return base::Unexpected(base::LastWindowsError("CreateEvent"));
      }
      return std::make_unique<PipeAgentConnection>(pipe, event, deadline);
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED) {
      return base::Unexpected(
          base::Errorf("{} at {} ({})", ErrAgentUnavailable(), path, base::WindowsError(error, "connect")));
    }
    if (error != ERROR_PIPE_BUSY) return base::Unexpected(base::WindowsError(error, "connect " + path));
    // Every instance is serving: wait for one, within the deadline.
    if (deadline.Passed() || !::WaitNamedPipeW(name.c_str(), std::max<DWORD>(1, WaitMilliseconds(deadline)))) {
      return base::Unexpected(base::Errorf("{} (connecting)", ErrAgentTimeout()));
    }
  }
}

}  // namespace z7::signin
