// The ways a sign-in or an action through the agent can fail, as fixed errors that callers
// compare with Is(): one per answer code of the handshake, and the faults of the client's
// own side (no agent, no answer in time, a server that does not prove itself).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/base/error.h"

namespace z7::signin {

// No agent listens on the socket (missing or stale socket file, no permission to connect).
const base::Error& ErrAgentUnavailable();
// The agent did not answer within the time-out.
const base::Error& ErrAgentTimeout();
// The agent closed the connection before it answered.
const base::Error& ErrAgentClosed();
// The agent's answer is not what the protocol says.
const base::Error& ErrProtocol();
// The user name cannot be sent: empty, too long, with control characters or not UTF-8.
const base::Error& ErrBadUsername();
// The agent does not run the derivation of x that the user's record names.
const base::Error& ErrUnsupportedHash();

// Answer codes of the handshake.
const base::Error& ErrAgentFailure();          // 1, 2, 4 and codes this client does not know
const base::Error& ErrWrongPassword();         // 3: the agent refused the client's proof
const base::Error& ErrUserForbidden();         // 5: the directory refuses or does not know the name
const base::Error& ErrDirectoryUnavailable();  // 6: no directory answer and no offline record
const base::Error& ErrUnknownUserStatus();     // 7
const base::Error& ErrUserDisabled();          // 8
const base::Error& ErrUserStaged();            // 9
const base::Error& ErrPasswordPending();       // 10
const base::Error& ErrPasswordExpired();       // 11
const base::Error& ErrThrottled();             // 12: too many failed sign-ins in a row
const base::Error& ErrOfflineExpired();        // 13: the offline record may no longer sign in
const base::Error& ErrNoSecondFactor();        // 14: a code is required and the user has no key
// The user's sign-in needs a one-time code and none was given.
const base::Error& ErrCodeRequired();

// The agent accepted the client's proof but its own proof did not verify: it does not hold
// the user's verifier, so the client refused it.
const base::Error& ErrServerNotProved();

// The error for an answer with this code and reason: the fixed error of the code, wrapped
// with the agent's reason ("user disabled (code 8: user disabled)").
base::Error AnswerError(int code, std::string_view reason);
// The error of a throttled answer: the agent judges the user's next attempt in `retry_after`.
base::Error ThrottledError(std::chrono::seconds retry_after);
// When the agent judges the next attempt, for an error that ThrottledError made.
std::optional<std::chrono::seconds> RetryAfter(const base::Error& err);

}  // namespace z7::signin
