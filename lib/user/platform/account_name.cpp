#include "lib/user/platform/account_name.h"

#include "lib/base/strings.h"

namespace z7::user::platform {

namespace {

constexpr std::size_t kMaxAccountNameBytes = 32;

bool IsPortableNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

base::Result<void> CheckAccountName(std::string_view name) {
  auto invalid = [&](std::string_view why) {
    return base::Unexpected(base::Errorf("invalid account name '{}': {}", name, why));
  };
  if (name.empty()) return invalid("empty");
  if (name.size() > kMaxAccountNameBytes) return invalid("longer than 32 bytes");
  if (name.front() == '-') return invalid("starts with '-'");
  // Both consist of permitted bytes, so the loop below would let them through.
  if (name == "." || name == "..") return invalid("reserved");
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // '$' is allowed only as the last byte: "host$" passes (index 4, size 5), "a$b" fails at index
    // 1.
    if (c == '$' && i + 1 == name.size()) continue;
    if (!IsPortableNameByte(c)) {
      return invalid("only ASCII letters, digits, '.', '_', '-' and a final '$' are allowed");
    }
  }
  return {};
}

base::Result<void> CheckFullName(std::string_view full_name) {
  for (size_t i = 0; i < full_name.size();) {
    char32_t c = 0;
    const size_t length = base::DecodeUtf8(full_name, i, c);
    if (length == 0) return base::Unexpected(base::Errorf("invalid full name '{}': not UTF-8", full_name));
    i += length;
    if (c == ':' || c < 0x20 || c == 0x7f) {
      return base::Unexpected(
          base::Errorf("invalid full name '{}': contains a colon or a control character", full_name));
    }
  }
  return {};
}

}  // namespace z7::user::platform
