// The development cloud's administration endpoint: HTTP on a Unix socket in the state folder
// (admin.sock; the folder is the cloud user's alone, mode 0700), which the command line uses,
// and on the loopback address for a browser, where only the two GETs are served and only to
// a request that names the loopback address in its Host header (no DNS rebinding):
//
//   GET  /                                 the status page (HTML)
//   GET  /api/devices                      the devices as JSON, without keys
//   POST /api/enrol[?replace=1]            body: an enrolment record; answer: its random-key record
//   POST /api/devices/ID/ACTION            ACTION: approve, restrict, unrestrict or remove
//   POST /api/devices/ID/push/CHANNEL      body: the message body; CHANNEL: notifyDevice,
//                                          error or deviceUpgrade
//   POST /api/devices/ID/package           body: {"build_number", "path", "host"}: serves the package
//                                          file and offers it to the device (DevCloud::OfferPackage)
//   POST /api/users/NAME                   body: the fields to change (as in the directory file)
//
// A POST must carry "Authorization: Bearer TOKEN" with the token of the cloud's state folder
// (file admin.token, mode 0600): whoever may read it may act as the administrator. Errors
// answer with a status of 400 to 409 and the reason as text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/devcloud/dev_cloud.h"

namespace z7::devcloud {

class AdminServer {
 public:
  // Listens on the Unix socket `socket_path` (a stale one is replaced; its owner's alone) and on
  // 127.0.0.1 at the port (0: any free one) at once; fails when it cannot.
  static base::Result<std::unique_ptr<AdminServer>> Start(DevCloud& cloud, std::string token, std::uint16_t port,
                                                          const std::string& socket_path);
  ~AdminServer();
  std::uint16_t port() const;

 private:
  class Impl;
  explicit AdminServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What the administration endpoint answers to one request; the transport aside.
struct AdminReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
};
AdminReply HandleAdminRequest(DevCloud& cloud, const std::string& token, std::string_view method,
                              std::string_view target, std::string_view authorization, const std::string& body);
// The refusal of a request on the loopback port, or none: a GET whose Host is 127.0.0.1:PORT,
// localhost:PORT or [::1]:PORT passes.
std::optional<AdminReply> RefusedOnThePagePort(std::string_view method, std::string_view host, std::uint16_t port);

}  // namespace z7::devcloud
