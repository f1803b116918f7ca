/*
 * Checks settings given as text before they are used. Each check returns an empty result or an
 * error that quotes the offending input or its length, and changes nothing. The domain and seconds
 * checks share one strict digit parser, so signs, blanks and trailing letters are refused alike.
 */
#include "tools/common/agent_settings.h"

#include <algorithm>
#include <charconv>

namespace z7::tools {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// At most nine digits, so the value stays at or below 999999999 and fits even a 32-bit long;
// from_chars therefore cannot overflow and its result needs no check. Leading zeros pass: "0080"
// is 80.
std::optional<long> WholeNumber(std::string_view text) {
  long value = 0;
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), IsDigit)) return std::nullopt;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// RFC 1123 host names: labels of letters, digits and inner hyphens, 1 to 63 characters each.
bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    // Takes one label per round. An empty label is refused, so "a..b" and a trailing dot both
    // fail.
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-'; })) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

base::Error BadDomain(std::string_view domain, std::string_view why) {
  return base::Error(
      fmt::format("domain '{}' {}: give a host name or IPv4 address, optionally with :port", domain, why));
}

}  // namespace

base::Result<void> CheckTenant(std::string_view tenant) {
  if (tenant.empty() || tenant.size() > 128) {
    return base::Unexpected(base::Error(fmt::format("tenant must have 1 to 128 characters, not {}", tenant.size())));
  }
  // Bytes outside ASCII fail either way: they are negative where char is signed and above 0x7f
  // where it is not.
  if (!std::all_of(tenant.begin(), tenant.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return base::Unexpected(base::Error(fmt::format("tenant '{}' must be printable ASCII without blanks", tenant)));
  }
  return {};
}

base::Result<void> CheckDomain(std::string_view domain) {
  std::string_view host = domain;
  // Splits at the last colon: "example.org:443" gives the host and 443. In "a:b:80" the host part
  // keeps a colon, which IsHostName refuses.
  if (const size_t colon = domain.rfind(':'); colon != std::string_view::npos) {
    host = domain.substr(0, colon);
    const auto port = WholeNumber(domain.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535) return base::Unexpected(BadDomain(domain, "has no valid port"));
  }
  if (!IsHostName(host)) return base::Unexpected(BadDomain(domain, "is not a host name"));
  return {};
}

base::Result<void> CheckSeconds(std::string_view name, std::string_view value, long min, long max) {
  const auto seconds = WholeNumber(value);
  if (!seconds || *seconds < min || *seconds > max) {
    return base::Unexpected(base::Error(
        fmt::format("{} must be a whole number of seconds from {} to {}, not '{}'", name, min, max, value)));
  }
  return {};
}

}  // namespace z7::tools
