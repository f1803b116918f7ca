/*
 * Turns a client error into the exit status a script sees by testing it against the known errors
 * in order, the first match winning. Several errors can share one status, as the five account
 * states do with kUserNotAllowed.
 */
#include "tools/signin/cli/exit_status.h"

#include "tools/signin/client/errors.h"

namespace z7::signin::cli {

ExitStatus StatusOf(const base::Error& err) {
  if (err.Is(ErrWrongPassword())) return kWrongPassword;
  if (err.Is(ErrServerNotProved())) return kAgentNotProved;
  if (err.Is(ErrThrottled())) return kThrottled;
  if (err.Is(ErrOfflineExpired())) return kOfflineExpired;
  if (err.Is(ErrCodeRequired()) || err.Is(ErrNoSecondFactor())) return kCodeRefused;
  if (err.Is(ErrUserForbidden())) return kUserUnknown;
  if (err.Is(ErrDirectoryUnavailable())) return kDirectoryUnavailable;
  for (const base::Error* refused :
       {&ErrUserDisabled(), &ErrUserStaged(), &ErrPasswordPending(), &ErrPasswordExpired(), &ErrUnknownUserStatus()}) {
    if (err.Is(*refused)) return kUserNotAllowed;
  }
  if (err.Is(ErrBadUsername())) return kUsage;
  if (err.Is(ErrAgentFailure()) || err.Is(ErrUnsupportedHash())) return kAgentFailed;
  // An error that matches nothing above counts as not reaching the agent.
  return kAgentUnavailable;
}

}  // namespace z7::signin::cli
