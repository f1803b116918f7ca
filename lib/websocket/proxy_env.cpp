// Proxy selection from the environment.
#include "lib/websocket/proxy_env.h"

#include <cstdlib>

#include "lib/base/strings.h"

namespace z7::websocket {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The lower-case name wins, and an empty value counts as unset. The view points into the
// environment, so it must be used before the variable is changed.
std::string_view Env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return {};
}

base::Result<ProxyEndpoint> ParseProxyUrl(std::string_view url) {
  std::string_view rest = url;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    if (Lower(rest.substr(0, scheme)) != "http") {
      return base::Unexpected(base::Errorf("proxy {}: only http:// proxies are supported", url));
    }
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find('/'));
  ProxyEndpoint proxy;
  // The last "@" is the separator, so one inside the password stays in the userinfo.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    proxy.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  const size_t colon = rest.rfind(':');
  const bool bracketed = !rest.empty() && rest.front() == '[';
  // In "[::1]" the last colon belongs to the address, so the port falls back to 80; in
  // "[::1]:3128" it follows the bracket and splits off the port.
  if (colon != std::string_view::npos && (!bracketed || rest[colon - 1] == ']')) {
    proxy.host = std::string(rest.substr(0, colon));
    proxy.port = std::string(rest.substr(colon + 1));
  } else {
    proxy.host = std::string(rest);
    proxy.port = "80";
  }
  if (proxy.host.size() > 1 && proxy.host.front() == '[') proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  if (proxy.host.empty() || proxy.port.empty()) return base::Unexpected(base::Errorf("proxy {}: no host or port", url));
  return proxy;
}

}  // namespace

bool ExcludedByNoProxy(std::string_view host, std::string_view no_proxy) {
  const std::string name = Lower(host);
  size_t start = 0;
  // Reaching the end exactly still gives one empty entry, which is skipped; the step past the end
  // then stops the loop.
  while (start <= no_proxy.size()) {
    size_t end = no_proxy.find(',', start);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string entry = Lower(base::TrimSpace(no_proxy.substr(start, end - start)));
    start = end + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    // The dot keeps "badexample.com" from matching "example.com", while "cloud.example.com" does
    // match.
    if (name.size() > entry.size() && name.ends_with(entry) && name[name.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

base::Result<std::optional<ProxyEndpoint>> ProxyFor(std::string_view host) {
  const std::string_view url = Env("https_proxy", "HTTPS_PROXY");
  // Exclusion is decided before the URL is parsed, so an excluded host does not fail over an
  // unusable proxy setting.
  if (url.empty() || ExcludedByNoProxy(host, Env("no_proxy", "NO_PROXY"))) return std::optional<ProxyEndpoint>();
  auto proxy = ParseProxyUrl(url);
  if (!proxy) return base::Unexpected(proxy.error());
  return std::optional<ProxyEndpoint>(std::move(*proxy));
}

}  // namespace z7::websocket
