/*
 * Defines the fixed errors, maps the agent's answer codes to them and wraps them with details for
 * the message. The wrapped errors still match their fixed error through Is(). The retry time of a
 * throttled answer has no field of its own: ThrottledError writes it into the message and
 * RetryAfter parses it out again, so the two must change together.
 */
#include "tools/signin/client/errors.h"

#include <charconv>
#include <cstdint>
#include <string>

#include "lib/ipc/envelope.h"

namespace z7::signin {

// Each use defines a function holding one static error, built on the first call. Callers in other
// files can therefore use it even while static objects are still being initialised.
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
Z7_SIGNIN_ERROR(ErrThrottled, "too many failed sign-ins")
Z7_SIGNIN_ERROR(ErrOfflineExpired, "offline sign-in expired")
Z7_SIGNIN_ERROR(ErrNoSecondFactor, "a verification code is required and the user has no key")
Z7_SIGNIN_ERROR(ErrCodeRequired, "a verification code is required")
Z7_SIGNIN_ERROR(ErrServerNotProved, "agent's proof did not verify")

#undef Z7_SIGNIN_ERROR

namespace {

// Codes without a case, kFailure among them, fall to ErrAgentFailure; AnswerError still puts the
// number in the message.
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
    case ipc::code::kThrottled:
      return ErrThrottled();
    case ipc::code::kOfflineExpired:
      return ErrOfflineExpired();
    case ipc::code::kNoSecondFactor:
      return ErrNoSecondFactor();
    default:
      return ErrAgentFailure();
  }
}

}  // namespace

base::Error AnswerError(int code, std::string_view reason) {
  return base::Errorf("{} (code {}: {})", ErrorOfCode(code), code, reason);
}

namespace {
// Written by ThrottledError and searched for by RetryAfter; the number must follow it directly.
constexpr std::string_view kRetryAfterText = "try again in ";
}  // namespace

// For 30 seconds the message is "too many failed sign-ins (code 12: try again in 30 s)".
base::Error ThrottledError(std::chrono::seconds retry_after) {
  return base::Errorf("{} (code {}: {}{} s)", ErrThrottled(), ipc::code::kThrottled, kRetryAfterText,
                      retry_after.count());
}

std::optional<std::chrono::seconds> RetryAfter(const base::Error& err) {
  if (!err.Is(ErrThrottled())) return std::nullopt;
  const std::string& text = err.message();
  // Takes the last match, so text that a caller put in front does not matter. A throttled error
  // without this phrase gives no time.
  const size_t at = text.rfind(kRetryAfterText);
  if (at == std::string::npos) return std::nullopt;
  std::int64_t seconds = 0;
  const char* begin = text.data() + at + kRetryAfterText.size();
  // Parsing stops at the first character that is not a digit, so "30 s)" gives 30. No digits, or a
  // number too large for 64 bits, gives nullopt.
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), seconds);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace z7::signin
