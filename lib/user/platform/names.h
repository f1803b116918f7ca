// The rules of the names the agent matches: account names compare under Unicode simple case
// folding, as the directory's do, and a sign-in takes only names that no other rule of
// comparison could fold onto somebody else's. Both platforms give the same answers: Linux
// through ICU, Windows through its own case mapping and normalisation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace z7::user::platform {

// Whether two account names are equal under Unicode simple case folding.
bool SameUsernameFolded(std::string_view a, std::string_view b);
// A key of the name under Unicode simple case folding: names are SameUsernameFolded exactly
// when their keys are equal. Keys compare names within the process and are never stored: the
// platforms may pick another member of a case class as its key.
std::string FoldUsername(std::string_view name);

// The longest name a sign-in takes to the directory, in bytes.
inline constexpr size_t kMaxSignInNameBytes = 256;
// Why a sign-in must not take `name` to the directory, or none when it may: the name is empty
// or too long, not UTF-8, holds a control or format character, or is not in NFC and NFKC. In
// NFKC no character but a letter's own folds onto an ASCII letter, so the agent's folding and
// a directory's ASCII comparison agree on which names are the same.
std::optional<std::string_view> SignInNameProblem(std::string_view name);

}  // namespace z7::user::platform
