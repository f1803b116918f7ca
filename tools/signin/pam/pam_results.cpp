#include "tools/signin/pam/pam_results.h"

#include <security/_pam_types.h>

#include <chrono>

#include <fmt/format.h>

#include "tools/signin/client/errors.h"

namespace z7::signin::pam {
namespace {

// The account states the directory may report, common to both phases.
struct StatusRefusal {
  const base::Error& (*error)();
  int account_result;
  const char* message;
};
constexpr StatusRefusal kStatusRefusals[] = {
    {ErrUserDisabled, PAM_ACCT_EXPIRED, "Your directory account is disabled."},
    {ErrUserStaged, PAM_PERM_DENIED, "Your directory account is not activated yet."},
    {ErrPasswordPending, PAM_PERM_DENIED, "Your directory password is not set yet; set it in the directory first."},
    {ErrPasswordExpired, PAM_PERM_DENIED, "Your directory password has expired; change it in the directory first."},
    {ErrUnknownUserStatus, PAM_PERM_DENIED, "Your directory account cannot sign in now."},
    {ErrOfflineExpired, PAM_ACCT_EXPIRED, "offline sign-in expired; connect to the network"},
    {ErrNoSecondFactor, PAM_PERM_DENIED, "A verification code is required and your directory account has none."},
};

}  // namespace

Outcome AuthOutcome(const base::Error& err) {
  if (err.Is(ErrWrongPassword())) return {PAM_AUTH_ERR, {}, LOG_NOTICE};
  // Never handed on: the local password would take over from the directory's, unthrottled.
  if (err.Is(ErrThrottled())) {
    const auto seconds = RetryAfter(err).value_or(std::chrono::seconds(1)).count();
    return {PAM_MAXTRIES,
            fmt::format("Too many failed sign-ins; try again in {} second{}.", seconds, seconds == 1 ? "" : "s"),
            LOG_NOTICE};
  }
  if (err.Is(ErrServerNotProved())) return {PAM_AUTH_ERR, {}, LOG_ERR};
  if (err.Is(ErrUserForbidden()) || err.Is(ErrBadUsername())) return {PAM_USER_UNKNOWN, {}, LOG_INFO};
  // Only an agent that is not there (or has neither the directory nor an offline record)
  // hands the user on to the local password; any other fault must not let an old local
  // password take over from the directory's. The client reports a time-out only for a
  // look-up that got no answer within the agent's longest answer: an agent that answers at
  // all is never taken for absent.
  if (err.Is(ErrDirectoryUnavailable()) || err.Is(ErrAgentUnavailable()) || err.Is(ErrAgentTimeout())) {
    return {PAM_AUTHINFO_UNAVAIL, {}, LOG_INFO};
  }
  // Before a proven password nobody learns the account's state: the answer is the generic one.
  for (const StatusRefusal& refusal : kStatusRefusals) {
    if (err.Is(refusal.error())) return {PAM_AUTH_ERR, {}, LOG_NOTICE};
  }
  return {PAM_AUTH_ERR, {}, LOG_ERR};
}

Outcome AccountOutcome(const base::Error& err) {
  if (err.Is(ErrUserForbidden()) || err.Is(ErrBadUsername())) return {PAM_USER_UNKNOWN, {}, LOG_INFO};
  if (err.Is(ErrDirectoryUnavailable()) || err.Is(ErrAgentUnavailable()) || err.Is(ErrAgentTimeout())) {
    return {PAM_AUTHINFO_UNAVAIL, {}, LOG_INFO};
  }
  for (const StatusRefusal& refusal : kStatusRefusals) {
    if (err.Is(refusal.error())) return {refusal.account_result, refusal.message, LOG_NOTICE};
  }
  return {PAM_SERVICE_ERR, {}, LOG_ERR};
}

}  // namespace z7::signin::pam
