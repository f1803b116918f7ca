// The command line's side of the administration endpoint: talks to the running cloud over the
// Unix socket admin.sock in its state folder (never over a port, which anyone may hold while
// the cloud is stopped), with the token of admin.token, one request at a time.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace z7::devcloud {

inline constexpr const char* kEndpointsFile = "endpoints";
inline constexpr const char* kTokenFile = "admin.token";
inline constexpr const char* kAdminSocketFile = "admin.sock";
// Keys the salts of the directory's verifiers (see directory.h).
inline constexpr const char* kSaltSecretFile = "salt.secret";

struct AdminAnswer {
  unsigned status = 0;
  std::string body;
};

class AdminClient {
 public:
  // Finds the socket and reads the token of the cloud running on the state folder.
  static base::Result<AdminClient> ForStateFolder(const std::string& state_folder);

  // Sends the request; fails only when the cloud cannot be reached.
  base::Result<AdminAnswer> Request(const std::string& method, const std::string& target,
                                    const std::string& body) const;

 private:
  std::string socket_;
  std::string token_;
};

}  // namespace z7::devcloud
