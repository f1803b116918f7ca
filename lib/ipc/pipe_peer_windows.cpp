/*
 * Tells who a pipe's client is from its process id and its access token. SystemIdentity::Of
 * borrows the client's identity just long enough to open the token, then asks that token two
 * questions as the agent itself. A failure anywhere fails the whole answer, so a caller cannot
 * mistake "could not tell" for "not an administrator".
 */
#include "lib/ipc/pipe_peer_windows.h"

#include <cstdlib>
#include <vector>

#include "lib/base/win32.h"

namespace z7::ipc {
namespace {

class TokenHandle {
 public:
  explicit TokenHandle(HANDLE handle) : handle_(handle) {}
  ~TokenHandle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The client's token, taken while the calling thread impersonates it. The thread is itself
// again before this returns; a thread that cannot be is not let go on as somebody else.
base::Result<HANDLE> ClientToken(HANDLE pipe) {
  if (!::ImpersonateNamedPipeClient(pipe))
    return base::Unexpected(base::LastWindowsError("ImpersonateNamedPipeClient"));
  HANDLE token = nullptr;
  // TRUE has the access check made against the process's own identity, not the impersonated
  // client's, which may lack the right to open the token.
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Saved before RevertToSelf, which may overwrite the thread's last error.
  const DWORD open_error = ::GetLastError();
  if (!::RevertToSelf()) std::abort();
  if (!opened) return base::Unexpected(base::WindowsError(open_error, "OpenThreadToken of the pipe's client"));
  return token;
}

base::Result<bool> IsLocalSystem(HANDLE token) {
  // Asked twice: the first call has no buffer and fails by design, leaving the needed size, which
  // varies with the length of the SID.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
    return base::Unexpected(base::LastWindowsError("GetTokenInformation(TokenUser)"));
  }
  // The SID pointer leads into the same buffer, so `user` must live until the comparison is done.
  return ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid) != FALSE;
}

base::Result<bool> IsAdministrator(HANDLE token) {
  unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) {
    return base::Unexpected(base::LastWindowsError("CreateWellKnownSid(Administrators)"));
  }
  BOOL member = FALSE;
  // Counts only an enabled group: an administrator's filtered token, where the group is deny-only,
  // gives false.
  if (!::CheckTokenMembership(token, sid, &member))
    return base::Unexpected(base::LastWindowsError("CheckTokenMembership"));
  return member != FALSE;
}

class SystemIdentity : public PeerIdentity {
 public:
  base::Result<PipePeer> Of(HANDLE pipe) const override {
    PipePeer peer;
    ULONG process_id = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &process_id)) {
      return base::Unexpected(base::LastWindowsError("GetNamedPipeClientProcessId"));
    }
    peer.process_id = process_id;
    auto token = ClientToken(pipe);
    if (!token) return base::Unexpected(token.error());
    // Owns the token from here on, so the early returns below close it too.
    const TokenHandle owned(*token);
    auto system = IsLocalSystem(owned.get());
    if (!system) return base::Unexpected(system.error());
    auto administrator = IsAdministrator(owned.get());
    if (!administrator) return base::Unexpected(administrator.error());
    peer.is_system = *system;
    peer.is_administrator = *administrator;
    return peer;
  }
};

}  // namespace

const PeerIdentity& SystemPeerIdentity() {
  static const SystemIdentity identity;
  return identity;
}

}  // namespace z7::ipc
