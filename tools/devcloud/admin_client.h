// The command line's side of the administration endpoint: finds the running cloud through
// its state folder (the file "endpoints" it writes at start, and admin.token) and sends one
// request.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"

namespace z7::devcloud {

inline constexpr const char* kEndpointsFile = "endpoints";
inline constexpr const char* kTokenFile = "admin.token";
// Keys the salts of the directory's verifiers (see directory.h).
inline constexpr const char* kSaltSecretFile = "salt.secret";

struct AdminAnswer {
  unsigned status = 0;
  std::string body;
};

class AdminClient {
 public:
  // Reads the endpoint and the token of the cloud running on the state folder.
  static base::Result<AdminClient> ForStateFolder(const std::string& state_folder);

  // Sends the request; fails only when the cloud cannot be reached.
  base::Result<AdminAnswer> Request(const std::string& method, const std::string& target, const std::string& body) const;

 private:
  std::uint16_t port_ = 0;
  std::string token_;
};

}  // namespace z7::devcloud
