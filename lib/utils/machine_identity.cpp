// The platform-neutral half of the machine identity: the custom prefix rules and the
// expansion of environment references.
#include "lib/utils/machine_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>

#include "lib/base/strings.h"
#include "lib/utils/log.h"
#include "lib/utils/machine_identity_source.h"

// POSIX's null-terminated array of "NAME=value" entries, which programs have to declare
// themselves; it is needed because getenv cannot search without regard to case.
extern char** environ;

namespace z7::utils {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: toupper is undefined for negative values, which bytes above 127
  // give where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// An exact match wins over one that differs in case; among the latter, the first in the
// environment's order is taken.
std::optional<std::string> LookUpEnvironment(std::string_view name) {
  if (const char* exact = std::getenv(std::string(name).c_str())) return std::string(exact);
  const std::string wanted = Upper(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view pair(*entry);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && Upper(pair.substr(0, eq)) == wanted) return std::string(pair.substr(eq + 1));
  }
  // Reached only when no spelling of the variable is set. If the computer name cannot be read
  // either, the reference counts as unknown.
  if (wanted == "COMPUTERNAME") {
    if (auto name = GetComputerNameString()) return *name;
  }
  return std::nullopt;
}

}  // namespace

// Scans left to right, pairing percent signs, and does not scan inserted values again. An unknown
// pair uses up both its signs: in "a%NO%HOME%" with NO unset, "%NO%" is copied, scanning resumes
// at "HOME%", and the one sign left has no partner, so HOME is not expanded. An empty name, "%%",
// is also kept.
std::string ExpandEnvironmentReferences(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (const auto value = name.empty() ? std::nullopt : LookUpEnvironment(name)) {
      out += *value;
      i = close + 1;
    } else {
      out.append(text.substr(open, close - open + 1));  // unknown: kept as written
      i = close + 1;
    }
  }
  // The loop ends with i at the start of the text not yet copied, so a lone percent sign and what
  // follows it come through unchanged.
  out.append(text.substr(i));
  return out;
}

std::string GetCustomBiosUUIDPrefix(const SystemRoot& root) {
  // Only kPresent gets past the switch. An absent key or value is a normal setup and logged as
  // information; an unreadable one is logged as an error.
  const CustomPrefixValue stored = ReadCustomPrefixValue(root);
  switch (stored.state) {
    case CustomPrefixValue::kNoKey:
      Log().Info("Registry Z7IdentityAgentCustom does not exists");
      return {};
    case CustomPrefixValue::kKeyUnreadable:
      Log().Error("reg.OpenKey failed, {}", *stored.error);
      return {};
    case CustomPrefixValue::kNoValue:
      Log().Info("Key CustomUUIDPrefix does not exists");
      return {};
    case CustomPrefixValue::kValueUnreadable:
      Log().Error("reg.GetStringValue failed, {}", *stored.error);
      return {};
    case CustomPrefixValue::kPresent:
      break;
  }
  // Tested before expansion because the placeholder itself looks like a %NAME% reference and would
  // be looked up in the environment. It must be the entire value, in upper or lower case; with
  // other text around it, it is expanded like other references.
  if (Upper(stored.value) == kMachineGuidPlaceholder) {
    auto guid = GetMachineGuid(root);
    if (!guid) {
      Log().Error("getMachineGuid failed, {}", guid.error());
      return {};
    }
    return *guid;
  }
  return ExpandEnvironmentReferences(stored.value);
}

base::Result<std::u16string> GetComputerName() {
  auto name = GetComputerNameString();
  if (!name) return base::Unexpected(name.error());
  return base::Utf8ToUtf16(*name);
}

}  // namespace z7::utils
