// A local HTTP(S) file server for download tests: answers each request target from a table
// of replies (a body with a status, a redirect, a body cut short, a stall), and counts the
// requests it received per target. Without a certificate it speaks plain HTTP, which is how
// tests stand it in for a proxy: a proxied request arrives with the absolute URL as target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace z7::testing {

struct FileServerTls {
  std::string cert_pem;
  std::string key_pem;
};

class FileServer {
 public:
  enum class Kind {
    kBody,      // status and body
    kRedirect,  // 302 to `body` as Location
    kShort,     // announces the whole body, sends half of it and closes
    kStall,     // sends the headers and then nothing until the server goes away
    kUnsized,   // status 200 and the body without its length, ended by closing the connection
    kTrickle,   // announces the whole body and sends it a byte every 100 ms
  };
  struct Reply {
    Kind kind = Kind::kBody;
    int status = 200;
    std::string body;
  };

  // Plain HTTP when `tls` is null.
  explicit FileServer(const FileServerTls* tls = nullptr);
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" or "http://…".
  std::string base_url() const;
  // Targets without a reply get 404 "not found".
  void Serve(const std::string& target, Reply reply);
  // Requests received so far for the target (as it appeared on the request line).
  int requests(const std::string& target) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z7::testing
