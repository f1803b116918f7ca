// What the PAM module answers for each outcome of the agent: the PAM result, the message
// shown to the user (if any) and how loudly it is logged.
#pragma once

#include <syslog.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::signin::pam {

struct Outcome {
  int result;
  // Shown through the conversation unless PAM_SILENT; empty for none.
  std::string message;
  // syslog priority of the log line.
  int priority;
};

// For a failed sign-in (pam_sm_authenticate). Names the agent or the directory does not
// serve get PAM_USER_UNKNOWN and an agent that is not there or does not answer at all
// PAM_AUTHINFO_UNAVAIL, so that the stack can hand both to the next module (pam_unix) for
// local accounts; an attempt the throttle did not judge is PAM_MAXTRIES with the time to
// wait, and every other failure PAM_AUTH_ERR, with no word on the account's state.
Outcome AuthOutcome(const base::Error& err);

// For a failed status look-up (pam_sm_acct_mgmt).
Outcome AccountOutcome(const base::Error& err);

}  // namespace z7::signin::pam
