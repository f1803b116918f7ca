// The records of the four handshake steps. The client's records after the first are bare
// JSON objects, not requests; every answer starts with success and error, then carries the
// step's own keys (byte strings as Base64, null when absent, also in a failure answer).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/ipc/envelope.h"
#include "lib/srp/number.h"

namespace z7::ipc::handler {

// Step 1: the "auth" request's data, and the user's parameters.
struct authRequest {
  std::string username;
  static base::Result<authRequest> Parse(std::string_view text);
};
struct authResponse : ResponseWithError {
  std::optional<srp::Bytes> s;
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
  // The local account that a sign-in of this directory user opens; empty when none does.
  std::string account;
  // The proof of step 3 must come with the user's one-time code ("code_required", sent only
  // when true).
  bool code_required = false;
  Json ToJson() const;
};

// Step 2: the client's public value A, the server's B.
struct exchangePartialKeyRequest {
  srp::Bytes A;
  static base::Result<exchangePartialKeyRequest> Parse(std::string_view text);
};
struct exchangePartialKeyResponse : ResponseWithError {
  std::optional<srp::Bytes> B;
  Json ToJson() const;
};

// Step 3: the client's proof (with the one-time code when step 1 asked for it, sealed with the
// session key as the encrypted channel seals a frame), the server's proof.
struct challengeKeyRequest {
  srp::Bytes M;
  srp::Bytes sealed_code;  // "code_base64"; empty when none was sent
  static base::Result<challengeKeyRequest> Parse(std::string_view text);
};
struct challengeKeyResponse : ResponseWithError {
  std::optional<srp::Bytes> server_M;
  Json ToJson() const;
};

// Step 4: whether the client accepted the server's proof.
struct doubleCheckRequest {
  bool check = false;
  static base::Result<doubleCheckRequest> Parse(std::string_view text);
};
using doubleCheckResponse = ResponseWithError;

}  // namespace z7::ipc::handler
