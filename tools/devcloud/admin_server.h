// The development cloud's administration endpoint, plain HTTP on the loopback address:
//
//   GET  /                                 the status page (HTML)
//   GET  /api/devices                      the devices as JSON, without keys
//   POST /api/enrol[?replace=1]            body: an enrolment record; answer: its random-key record
//   POST /api/devices/ID/ACTION            ACTION: approve, restrict, unrestrict or remove
//   POST /api/devices/ID/push/CHANNEL      body: the message body; CHANNEL: notifyDevice,
//                                          error or deviceUpgrade
//   POST /api/users/NAME                   body: the fields to change (as in the directory file)
//
// A POST must carry "Authorization: Bearer TOKEN" with the token of the cloud's state folder
// (file admin.token, mode 0600): whoever may read it may act as the administrator. Errors
// answer with a status of 400 to 409 and the reason as text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/devcloud/dev_cloud.h"

namespace z7::devcloud {

class AdminServer {
 public:
  // Listens on 127.0.0.1 at the port (0: any free one) at once; fails when it cannot.
  static base::Result<std::unique_ptr<AdminServer>> Start(DevCloud& cloud, std::string token, std::uint16_t port);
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
AdminReply HandleAdminRequest(DevCloud& cloud, const std::string& token, std::string_view method, std::string_view target,
                              std::string_view authorization, const std::string& body);

}  // namespace z7::devcloud
