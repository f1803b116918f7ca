// The JSON records of the sign-in socket: the request, the response with its error result,
// the handshake's response head, and the error codes they carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"

namespace z7::ipc {

using Json = nlohmann::ordered_json;

// Error codes of the sign-in protocol.
namespace code {
inline constexpr int kNoError = 0;
inline constexpr int kFailure = 1;
inline constexpr int kMalformedRequest = 2;
inline constexpr int kWrongProof = 3;
inline constexpr int kActionRequires = 4;
inline constexpr int kUserForbidden = 5;
inline constexpr int kLoginTimeout = 6;
inline constexpr int kUnknownUserStatus = 7;
inline constexpr int kUserDisabled = 8;
inline constexpr int kUserStaged = 9;
inline constexpr int kPasswordPending = 10;
inline constexpr int kPasswordExpired = 11;
// Too many failed sign-ins of the user in a row: the attempt was not judged; the answer says
// when the next one will be.
inline constexpr int kThrottled = 12;
// The user's offline record is older than the setting "offline_sign_in_days" allows: the
// directory must confirm the user again first.
inline constexpr int kOfflineExpired = 13;
// The setting asks for a one-time code and the user's record has no usable key.
inline constexpr int kNoSecondFactor = 14;
}  // namespace code

struct Request {
  std::string action;
  // The raw JSON text of `data`, handed to the action unparsed; empty when the key is absent.
  std::string data;
};

// Reads a request; keys are matched regardless of case and unknown keys are ignored.
base::Result<Request> ParseRequest(std::string_view body);

struct ErrorResult {
  int code = 0;
  std::string reason;
  Json ToJson() const { return Json{{"code", code}, {"reason", reason}}; }
};

struct Response {
  bool success = false;
  Json data;

  void SetData(bool ok, Json value) {
    success = ok;
    data = std::move(value);
  }
  Json ToJson() const { return Json{{"success", success}, {"data", data}}; }
};

// The key of a throttled answer that tells in whole seconds when the next attempt is judged.
inline constexpr std::string_view kRetryAfterKey = "retry_after_s";

// The head of every handshake response; each handshake record appends its own keys.
struct ResponseWithError {
  bool success = false;
  ErrorResult error;
  // Only in a throttled answer (code 12).
  std::optional<std::int64_t> retry_after_s;

  void SetErrorCode(int error_code, std::string reason);
  // The code comes from the error: none 0, user forbidden 5, login request timeout 6,
  // anything else 1.
  void SetError(const std::optional<base::Error>& err, std::string reason);
  // Code 12: the next attempt is judged in `time_left` (told in whole seconds, at least one).
  void SetThrottled(std::chrono::milliseconds time_left);
  Json ToJson() const;
};

// Compact JSON text of a record; fails on text that is not valid UTF-8.
base::Result<std::string> EncodeJson(const Json& record);

}  // namespace z7::ipc
