// Windows form of the sign-in socket: a named pipe. Every wait is overlapped: Accept waits for
// a client beside the listener's close event; each connection keeps one read outstanding, whose
// completion a thread-pool wait observes, so that a client's hang-up is seen while nobody reads
// and a Read waits for the data, its deadline or ShutdownRead, whichever comes first.
#include <windows.h>
// after windows.h, which it needs
#include <sddl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "lib/base/win32.h"
#include "lib/ipc/log.h"
#include "lib/ipc/pipe_windows.h"

namespace z7::ipc {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { Reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void Reset() {
    if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_;
};

base::Result<Handle> ManualResetEvent() {
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return base::Unexpected(base::LastWindowsError("CreateEvent"));
  return Handle(event);
}

// One end of a connected pipe, server's or client's.
class PipeConnection : public AcceptedConnection {
 public:
  static base::Result<std::unique_ptr<PipeConnection>> Open(Handle pipe) {
    auto read_done = ManualResetEvent();
    if (!read_done) return base::Unexpected(read_done.error());
    auto write_done = ManualResetEvent();
    if (!write_done) return base::Unexpected(write_done.error());
    std::unique_ptr<PipeConnection> conn(
        new PipeConnection(std::move(pipe), std::move(*read_done), std::move(*write_done)));
    std::unique_lock guard(conn->mu_);
    if (auto started = conn->StartRead(guard); !started) return base::Unexpected(started.error());
    return conn;
  }

  ~PipeConnection() override {
    std::unique_lock guard(mu_);
    closing_ = true;
    const HANDLE wait = std::exchange(wait_, nullptr);
    const bool reading = reading_;
    guard.unlock();
    // Waits for a callback under way; none runs afterwards.
    if (wait != nullptr) ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    if (reading) {
      ::CancelIoEx(pipe_.get(), &read_);
      DWORD ignored = 0;
      ::GetOverlappedResult(pipe_.get(), &read_, &ignored, TRUE);
    }
  }

  base::Result<size_t> Read(std::span<char> buffer) override {
    std::unique_lock guard(mu_);
    if (deadlinePassed_) return base::Unexpected(ErrReadDeadline());
    const auto ready = [this] { return shutdown_ || !reading_; };
    if (deadline_.is_never()) {
      changed_.wait(guard, ready);
    } else if (!changed_.wait_until(guard, deadline_.when(), ready)) {
      deadlinePassed_ = true;
      return base::Unexpected(ErrReadDeadline());
    }
    if (shutdown_) return size_t{0};
    if (failed_) return base::Unexpected(*failed_);
    if (ended_) return size_t{0};
    const size_t n = std::min(buffer.size(), held_ - taken_);
    std::copy_n(bytes_.data() + taken_, n, buffer.data());
    taken_ += n;
    if (taken_ == held_) {
      if (auto started = StartRead(guard); !started) return base::Unexpected(started.error());
    }
    return n;
  }

  base::Result<void> Write(std::string_view bytes) override {
    std::lock_guard writing(write_mu_);
    while (!bytes.empty()) {
      OVERLAPPED write{};
      write.hEvent = writeDone_.get();
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 64 * 1024));
      if (!::WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, &write) && ::GetLastError() != ERROR_IO_PENDING) {
        return base::Unexpected(base::LastWindowsError("write to pipe"));
      }
      if (!::GetOverlappedResult(pipe_.get(), &write, &written, TRUE)) {
        return base::Unexpected(base::LastWindowsError("write to pipe"));
      }
      bytes.remove_prefix(written);
    }
    return {};
  }

  void ShutdownRead() override {
    std::lock_guard guard(mu_);
    shutdown_ = true;
    changed_.notify_all();
  }

  void SetReadDeadline(base::Deadline deadline) override {
    std::lock_guard guard(mu_);
    deadline_ = deadline;
  }
  const base::Signal& HungUp() const override { return hungUp_; }

 private:
  PipeConnection(Handle pipe, Handle read_done, Handle write_done)
      : pipe_(std::move(pipe)), readDone_(std::move(read_done)), writeDone_(std::move(write_done)) {}

  // Issues the next read into the connection's own buffer, and the wait that observes its
  // completion.
  base::Result<void> StartRead(std::unique_lock<std::mutex>&) {
    held_ = taken_ = 0;
    read_ = OVERLAPPED{};
    read_.hEvent = readDone_.get();
    ::ResetEvent(readDone_.get());
    if (!::ReadFile(pipe_.get(), bytes_.data(), static_cast<DWORD>(bytes_.size()), nullptr, &read_)) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_IO_PENDING) {
        Finish(error, 0);
        return {};
      }
    }
    reading_ = true;
    if (wait_ != nullptr) ::UnregisterWait(std::exchange(wait_, nullptr));  // its callback has run
    if (!::RegisterWaitForSingleObject(&wait_, readDone_.get(), &PipeConnection::OnReadDone, this, INFINITE,
                                       WT_EXECUTEONLYONCE)) {
      wait_ = nullptr;
      return base::Unexpected(base::LastWindowsError("RegisterWaitForSingleObject"));
    }
    return {};
  }

  static void CALLBACK OnReadDone(void* context, BOOLEAN) {
    auto* self = static_cast<PipeConnection*>(context);
    std::lock_guard guard(self->mu_);
    if (self->closing_ || !self->reading_) return;
    DWORD n = 0;
    const BOOL done = ::GetOverlappedResult(self->pipe_.get(), &self->read_, &n, FALSE);
    self->Finish(done ? ERROR_SUCCESS : ::GetLastError(), n);
  }

  // Under mu_: the outstanding read ended with `error` after `n` bytes.
  void Finish(DWORD error, DWORD n) {
    reading_ = false;
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
      held_ = n;
    } else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA) {
      ended_ = true;
      hungUp_.Fire();
    } else {
      failed_ = base::WindowsError(error, "read from pipe");
      hungUp_.Fire();
    }
    changed_.notify_all();
  }

  Handle pipe_;
  Handle readDone_;
  std::mutex write_mu_;  // one write at a time: they share writeDone_
  Handle writeDone_;

  std::mutex mu_;
  std::condition_variable changed_;
  OVERLAPPED read_{};               // the outstanding read, while reading_
  std::array<char, 4096> bytes_{};  // what it read: [taken_, held_) is still to hand out
  size_t held_ = 0;
  size_t taken_ = 0;
  bool reading_ = false;
  bool ended_ = false;  // the peer closed its end
  std::optional<base::Error> failed_;
  bool shutdown_ = false;
  bool closing_ = false;
  HANDLE wait_ = nullptr;
  base::Deadline deadline_ = base::Deadline::Never();
  bool deadlinePassed_ = false;
  base::Signal hungUp_;
};

// A security descriptor made from SDDL, freed with LocalFree.
class SecurityDescriptor {
 public:
  static base::Result<SecurityDescriptor> From(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      return base::Unexpected(base::LastWindowsError("ConvertStringSecurityDescriptorToSecurityDescriptor"));
    }
    return SecurityDescriptor(descriptor);
  }
  ~SecurityDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  SecurityDescriptor(SecurityDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  SecurityDescriptor& operator=(SecurityDescriptor&&) = delete;
  SECURITY_ATTRIBUTES Attributes() const { return {sizeof(SECURITY_ATTRIBUTES), descriptor_, FALSE}; }

 private:
  explicit SecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) : descriptor_(descriptor) {}
  PSECURITY_DESCRIPTOR descriptor_;
};

// `first`: the instance that claims the name; `error` receives the Windows error of a failure.
base::Result<Handle> CreateInstance(const std::wstring& name, const SecurityDescriptor& security, bool first,
                                    DWORD* error = nullptr) {
  SECURITY_ATTRIBUTES attributes = security.Attributes();
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   kPipeInstances, kPipeBufferBytes, kPipeBufferBytes, 0, &attributes);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD failure = ::GetLastError();
    if (error != nullptr) *error = failure;
    return base::Unexpected(base::WindowsError(failure, "CreateNamedPipe " + base::ToUtf8(name)));
  }
  return Handle(pipe);
}

// The name of the mutex that claims a pipe's name: "Global\" and the pipe's name after
// "\\.\pipe\", backslashes made into slashes (a mutex's name holds none past its namespace).
std::wstring ClaimName(std::string_view pipe_name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  if (pipe_name.starts_with(kPrefix)) pipe_name.remove_prefix(kPrefix.size());
  std::string name(pipe_name);
  std::replace(name.begin(), name.end(), '\\', '/');
  return base::ToWide("Global\\velmz7ia-pipe:" + name);
}

class PipeListener : public Listener {
 public:
  PipeListener(std::string name, Handle claim, SecurityDescriptor security, Handle first, Handle closed,
               const PeerIdentity& identity)
      : name_(std::move(name)),
        wideName_(base::ToWide(name_)),
        claim_(std::move(claim)),
        security_(std::move(security)),
        pending_(std::move(first)),
        closed_(std::move(closed)),
        identity_(identity) {}

  base::Result<std::unique_ptr<AcceptedConnection>> Accept() override {
    while (true) {
      auto connected = WaitForClient();
      if (!connected) return base::Unexpected(connected.error());
      auto peer = identity_.Of(connected->get());
      if (!peer) {
        Log().Error("connection refused: the pipe does not tell who its client is ({})", peer.error());
        continue;
      }
      if (!peer->is_system && !peer->is_administrator) {
        Log().Warn("connection refused: process {} is neither SYSTEM nor an administrator", peer->process_id);
        continue;
      }
      auto conn = PipeConnection::Open(std::move(*connected));
      if (!conn) return base::Unexpected(conn.error());
      return std::unique_ptr<AcceptedConnection>(std::move(*conn));
    }
  }

  base::Result<void> Close() override {
    std::lock_guard guard(mu_);
    if (closing_) return {};
    closing_ = true;
    ::SetEvent(closed_.get());
    pending_.Reset();  // no client reaches the name from now on
    return {};
  }

 private:
  // The next connected instance; a new one waits for the client after it. A client that left
  // before it was served is passed over.
  base::Result<Handle> WaitForClient() {
    while (true) {
      auto instance = TakeInstance();
      if (!instance) return base::Unexpected(instance.error());
      auto connected = Connect(*instance);
      if (!connected) return base::Unexpected(connected.error());
      if (!*connected) continue;
      std::lock_guard guard(mu_);
      if (closing_) return base::Unexpected(ErrListenerClosed());
      // The name stays bound while the connection is served: the next client finds an instance.
      if (auto next = CreateInstance(wideName_, security_, false)) pending_ = std::move(*next);
      return std::move(*instance);
    }
  }

  base::Result<Handle> TakeInstance() {
    std::lock_guard guard(mu_);
    if (closing_) return base::Unexpected(ErrListenerClosed());
    if (!pending_) {
      auto created = CreateInstance(wideName_, security_, false);
      if (!created) return base::Unexpected(created.error());
      pending_ = std::move(*created);
    }
    return std::move(pending_);
  }

  // Waits for a client on `instance`, or for Close; false when the client left at once.
  base::Result<bool> Connect(const Handle& instance) {
    auto connect_done = ManualResetEvent();
    if (!connect_done) return base::Unexpected(connect_done.error());
    OVERLAPPED connect{};
    connect.hEvent = connect_done->get();
    if (::ConnectNamedPipe(instance.get(), &connect)) return true;
    switch (const DWORD error = ::GetLastError()) {
      case ERROR_PIPE_CONNECTED:
        return true;
      case ERROR_NO_DATA:
        return false;
      case ERROR_IO_PENDING:
        break;
      default:
        return base::Unexpected(base::WindowsError(error, "ConnectNamedPipe " + name_));
    }
    const HANDLE waits[] = {connect.hEvent, closed_.get()};
    const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    DWORD ignored = 0;
    if (woken != WAIT_OBJECT_0) {
      ::CancelIoEx(instance.get(), &connect);
      ::GetOverlappedResult(instance.get(), &connect, &ignored, TRUE);
      return base::Unexpected(ErrListenerClosed());
    }
    return ::GetOverlappedResult(instance.get(), &connect, &ignored, FALSE) != FALSE;
  }

  const std::string name_;
  const std::wstring wideName_;
  const Handle claim_;
  const SecurityDescriptor security_;
  std::mutex mu_;
  Handle pending_;  // under mu_: the instance the next client connects to
  bool closing_ = false;
  Handle closed_;
  const PeerIdentity& identity_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenOnPipe(const std::string& name, const PeerIdentity& identity) {
  HANDLE claim = ::CreateMutexW(nullptr, FALSE, ClaimName(name).c_str());
  if (claim == nullptr) return base::Unexpected(base::LastWindowsError("CreateMutex for " + name));
  Handle owned_claim(claim);
  if (::GetLastError() == ERROR_ALREADY_EXISTS)
    return base::Unexpected(base::Errorf("another instance is listening on {}", name));
  auto security = SecurityDescriptor::From(kPipeSecurity);
  if (!security) return base::Unexpected(security.error());
  DWORD first_error = ERROR_SUCCESS;
  auto first = CreateInstance(base::ToWide(name), *security, true, &first_error);
  if (!first && first_error == ERROR_ACCESS_DENIED) {
    return base::Unexpected(base::Errorf("another instance is listening on {}", name));
  }
  if (!first) return base::Unexpected(first.error());
  auto closed = ManualResetEvent();
  if (!closed) return base::Unexpected(closed.error());
  return std::make_unique<PipeListener>(name, std::move(owned_claim), std::move(*security), std::move(*first),
                                        std::move(*closed), identity);
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, SocketAccess access) {
  if (access == SocketAccess::kEveryUser) {
    return base::Unexpected(base::Errorf("{}: a pipe open to every user is not served on Windows", path));
  }
  return ListenOnPipe(path, SystemPeerIdentity());
}

base::Result<std::unique_ptr<Connection>> Dial(const std::string& path) {
  const std::wstring name = base::ToWide(path);
  for (int attempt = 0;; ++attempt) {
    // The server may learn who the client is, and may not act as it.
    HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      auto conn = PipeConnection::Open(Handle(pipe));
      if (!conn) return base::Unexpected(conn.error());
      return std::unique_ptr<Connection>(std::move(*conn));
    }
    // Every instance busy: wait for one, a few times.
    if (::GetLastError() != ERROR_PIPE_BUSY || attempt == 3 || !::WaitNamedPipeW(name.c_str(), 5000)) {
      return base::Unexpected(base::LastWindowsError("connect " + path));
    }
  }
}

}  // namespace z7::ipc
