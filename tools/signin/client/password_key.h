// The one place where a password becomes the SRP private key x, and x the verifier that the
// directory keeps. A user's record names its scheme in `hashType` and the scheme's
// parameters in `hashMeta`; the agent stores both and hands them to the sign-in client with
// the salt. Whatever makes verifiers for the directory (the development cloud, an import)
// must call MakeVerifierHex so that the client's x matches.
//
// Schemes (salt = the salt bytes as the agent sends them: the stored hexadecimal salt read
// as a number, in minimal big-endian form):
//
//   "sha256-salt-password"  x = SHA-256(salt | password)               hashMeta ignored
//   "pbkdf2-sha256"         x = SHA-256(salt | PBKDF2-HMAC-SHA256(password, salt,
//                                                 iterations, 32 bytes))
//                           hashMeta = {"iterations": N}, 1 <= N <= 10,000,000
//
// The verifier is v = g^x mod N in group 3 (RFC 5054 Appendix A, 2048-bit, g = 2), written
// as lower-case hexadecimal of its minimal big-endian form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/deadline.h"
#include "lib/base/error.h"
#include "lib/srp/number.h"

namespace z7::signin {

inline constexpr std::string_view kHashSha256SaltPassword = "sha256-salt-password";
inline constexpr std::string_view kHashPbkdf2Sha256 = "pbkdf2-sha256";
// Bounds on the iterations of "pbkdf2-sha256": a record may not make a sign-in hang.
inline constexpr std::int64_t kMaxPbkdf2Iterations = 10'000'000;

// x for the password under the named scheme. Fails with ErrUnsupportedHash (wrapped with the
// scheme's name) for a scheme not listed above, and names the fault of a bad hashMeta. A
// derivation that has not finished by `deadline` gives up with ErrUnsupportedHash too: the
// record asks for more work than the request has time for.
base::Result<srp::Number> PasswordKey(std::string_view hash_type, std::string_view hash_meta,
                                      std::span<const std::uint8_t> salt, std::string_view password,
                                      base::Deadline deadline = base::Deadline::Never());

// The verifier the directory keeps for the password, as hexadecimal text.
base::Result<std::string> MakeVerifierHex(std::string_view hash_type, std::string_view hash_meta,
                                          std::span<const std::uint8_t> salt, std::string_view password);

}  // namespace z7::signin
