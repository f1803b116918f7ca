// The login broker's fixed errors, which callers compare by identity: the sign-in handshake
// turns the first two into answer codes of their own.
#pragma once

#include "lib/base/error.h"

namespace z7::login_manager {

// The directory did not answer in time, or the agent is not connected to it.
const base::Error& ErrLoginRequestTimeout();
// The directory refuses the user or does not know it, or the name may never sign in.
const base::Error& ErrUserForbidden();
// The request could not be queued for the cloud.
const base::Error& ErrInternal();
// The caller stopped waiting for the answer (its client hung up).
const base::Error& ErrCallerGone();

}  // namespace z7::login_manager
