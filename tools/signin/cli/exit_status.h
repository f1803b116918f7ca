// The command-line client's exit statuses, for scripts: one per kind of outcome.
#pragma once

#include "lib/base/error.h"

namespace z7::signin::cli {

enum ExitStatus : int {
  kOk = 0,
  kUsage = 1,             // bad arguments, or no password could be read
  kAgentUnavailable = 2,  // not running, not answering in time, hung up or out of step
  kWrongPassword = 3,
  kUserUnknown = 4,           // forbidden by, or unknown to, the directory
  kUserNotAllowed = 5,        // disabled, staged, password pending or expired, unknown status
  kDirectoryUnavailable = 6,  // no directory answer and no offline record
  kAgentFailed = 7,           // the agent refused or failed the request
  kNotReady = 8,              // "ready": no master key or no cloud connection
  kAgentNotProved = 9,        // the agent's proof did not verify: it does not hold the verifier
  kThrottled = 10,            // too many failed sign-ins in a row: the attempt was not judged
  kOfflineExpired = 11,       // the offline record is too old: connect to the network first
  kCodeRefused = 12,          // a verification code is required: none given, or the user has no key
};

ExitStatus StatusOf(const base::Error& err);

}  // namespace z7::signin::cli
