// The directory's second factor: time-based one-time passwords (RFC 6238, over the HOTP of RFC
// 4226), the codes that authenticator apps show. The one definition of a user's key (its
// "totpKey"), of the code for a moment, of the window a code is accepted in, and of the
// enrolment URI an app takes; the agent checks codes with it and the development cloud makes
// and shows keys with it.
//
// A key is written either as the Base32 secret (RFC 4648, any case, blanks and padding
// ignored), meaning SHA-1, 6 digits and 30-second steps, or as an "otpauth://totp/LABEL?..."
// URI whose `secret`, `digits` (6 to 10), `period` (1 to 3600 seconds) and `algorithm` (SHA1,
// SHA256, SHA512) are honoured.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace z7::crypto {

enum class CodeAlgorithm { kSha1, kSha256, kSha512 };

struct OneTimeKey {
  std::vector<std::uint8_t> secret;
  int digits = 6;
  std::chrono::seconds period{30};
  CodeAlgorithm algorithm = CodeAlgorithm::kSha1;
};

// A code is accepted for the current step and this many steps either side (clock drift).
inline constexpr int kDriftSteps = 1;

// Reads a key in either form; the error names what is wrong, never the secret.
base::Result<OneTimeKey> ParseOneTimeKey(std::string_view text);

// The step that `at` falls in (seconds since the epoch divided by the period).
std::int64_t StepAt(const OneTimeKey& key, std::chrono::system_clock::time_point at);
// The code of a step, zero-padded to the key's digits.
std::string CodeOfStep(const OneTimeKey& key, std::int64_t step);

// The step whose code `code` is, among the steps within kDriftSteps of `now`'s and after
// `last_accepted` (a code once accepted is never accepted again); none when there is none.
// Compares in constant time.
std::optional<std::int64_t> AcceptedStep(const OneTimeKey& key, std::string_view code,
                                         std::chrono::system_clock::time_point now,
                                         std::optional<std::int64_t> last_accepted);

// Base32 (RFC 4648, upper case, no padding) of the bytes.
std::string Base32Encode(std::span<const std::uint8_t> bytes);
// The "otpauth://totp/ISSUER:ACCOUNT?secret=...&issuer=ISSUER" URI an authenticator app takes
// for the key (with its digits, period and algorithm when they are not the defaults).
std::string EnrolmentUri(const OneTimeKey& key, std::string_view issuer, std::string_view account);

}  // namespace z7::crypto
