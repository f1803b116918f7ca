// The HTTPS proxy that the process environment names for a host, if any: https_proxy or
// HTTPS_PROXY, with the exclusions of no_proxy or NO_PROXY matched as curl matches them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace z7::websocket {

struct ProxyEndpoint {
  std::string host;
  std::string port;
  std::string userinfo;  // "user:password" as written in the URL, empty when none
};

// Empty when no proxy applies to `host`; an error when the variable holds no usable URL.
base::Result<std::optional<ProxyEndpoint>> ProxyFor(std::string_view host);

// The curl rules: "*" excludes every host; otherwise a comma-separated list of names, each
// matching the host itself and every host below it (a leading "." is ignored), without
// regard to case.
bool ExcludedByNoProxy(std::string_view host, std::string_view no_proxy);

}  // namespace z7::websocket
