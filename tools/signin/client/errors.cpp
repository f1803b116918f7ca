/*
 * Defines the client's fixed errors and maps the agent's numeric answer codes onto them. Each
 * error is reached through a function returning a reference to one shared object, and AnswerError
 * combines the matching one with the code and reason that the agent sent.
 */
#include "tools/signin/client/errors.h"

#include "lib/ipc/envelope.h"

namespace z7::signin {

// The function-local static is built on first call, so an error can be used during another file's
// static initialisation without depending on link order, and concurrent first calls still build it
// once.
#define Z7_SIGNIN_ERROR(name, text)     \
  const base::Error& name() {           \
    static const base::Error err(text); \
    return err;                         \
  }

Z7_SIGNIN_ERROR(ErrAgentUnavailable, "agent not reachable")
Z7_SIGNIN_ERROR(ErrAgentTimeout, "agent did not answer in time")
Z7_SIGNIN_ERROR(ErrAgentClosed, "agent closed the connection")
Z7_SIGNIN_ERROR(ErrProtocol, "unexpected answer from the agent")
Z7_SIGNIN_ERROR(ErrBadUsername, "user name cannot be sent")
Z7_SIGNIN_ERROR(ErrUnsupportedHash, "unsupported password hash")
Z7_SIGNIN_ERROR(ErrAgentFailure, "agent failed the request")
Z7_SIGNIN_ERROR(ErrWrongPassword, "wrong password")
Z7_SIGNIN_ERROR(ErrUserForbidden, "user forbidden or unknown to the directory")
Z7_SIGNIN_ERROR(ErrDirectoryUnavailable, "directory did not answer and no offline record")
Z7_SIGNIN_ERROR(ErrUnknownUserStatus, "unknown user status")
Z7_SIGNIN_ERROR(ErrUserDisabled, "user disabled")
Z7_SIGNIN_ERROR(ErrUserStaged, "user staged")
Z7_SIGNIN_ERROR(ErrPasswordPending, "user password pending")
Z7_SIGNIN_ERROR(ErrPasswordExpired, "user password expired")
Z7_SIGNIN_ERROR(ErrServerNotProved, "agent's proof did not verify")

#undef Z7_SIGNIN_ERROR

namespace {

// Codes without a case, including ones this client does not know, fall to ErrAgentFailure, so an
// answer always maps to some error.
const base::Error& ErrorOfCode(int answer_code) {
  switch (answer_code) {
    case ipc::code::kWrongProof:
      return ErrWrongPassword();
    case ipc::code::kUserForbidden:
      return ErrUserForbidden();
    case ipc::code::kLoginTimeout:
      return ErrDirectoryUnavailable();
    case ipc::code::kUnknownUserStatus:
      return ErrUnknownUserStatus();
    case ipc::code::kUserDisabled:
      return ErrUserDisabled();
    case ipc::code::kUserStaged:
      return ErrUserStaged();
    case ipc::code::kPasswordPending:
      return ErrPasswordPending();
    case ipc::code::kPasswordExpired:
      return ErrPasswordExpired();
    default:
      return ErrAgentFailure();
  }
}

}  // namespace

// Keeps the raw code in the text, so that different codes sharing ErrAgentFailure can still be
// told apart.
base::Error AnswerError(int code, std::string_view reason) {
  return base::Errorf("{} (code {}: {})", ErrorOfCode(code), code, reason);
}

}  // namespace z7::signin
