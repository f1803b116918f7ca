// The sign-in client's side of the four-step handshake: step 1 asks the agent for the user's
// salt and hash parameters; steps 2 to 4 prove the password with SRP-6a (group 3, SHA-256,
// the fixed multiplier) and check the agent's own proof before trusting the session key.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/deadline.h"
#include "lib/base/error.h"
#include "lib/ipc/channel.h"
#include "lib/srp/number.h"
#include "lib/srp/secret_bytes.h"

namespace z7::signin {

// Longest user name the client sends.
inline constexpr size_t kMaxUsernameSize = 256;

// What step 1 answers for an active user.
struct UserParameters {
  srp::Bytes salt;
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
  // The local account that the agent lets this directory user open; empty when none.
  std::string account;
  // The proof must come with the user's one-time code (its "Verification code").
  bool code_required = false;
};

// Fails with ErrBadUsername unless the name is non-empty, at most kMaxUsernameSize bytes of
// UTF-8 without control characters, and free of the frame delimiter.
base::Result<void> ValidateUsername(std::string_view username);

// Step 1: the "auth" request. A user who may not sign in fails with the error of the answer's
// code (ErrUserForbidden, ErrUserDisabled, ...). After a success the agent waits for step 2.
base::Result<UserParameters> RequestUser(ipc::IChannel& channel, std::string_view username);

// Steps 2 to 4 for the user of step 1; the 32-byte session key on success. A wrong password
// (or a wrong or used `code`, sent with the proof when step 1 asked for one) fails with
// ErrWrongPassword; an agent whose proof does not verify is told so (check false) and fails
// with ErrServerNotProved. The password's key derivation gives up at `deadline`.
base::Result<srp::SecretBytes> ProvePassword(ipc::IChannel& channel, const UserParameters& user,
                                             std::string_view password, base::Deadline deadline,
                                             std::string_view code = {});

}  // namespace z7::signin
