// A small HTTP proxy for tests: it answers CONNECT by opening a tunnel to the requested
// host and port and relays the bytes both ways, as a corporate proxy does for TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace z7::testing {

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 at a free port.
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "127.0.0.1:<port>", for an https_proxy setting.
  std::string address() const;
  // The request lines of the tunnels asked for so far ("CONNECT localhost:4433 HTTP/1.1").
  std::vector<std::string> requests() const;
  // Every tunnel open now stops relaying and stays open, as a NAT or a roaming laptop's network
  // that forgot it: what either end sends goes nowhere, and no end hears of it. Later tunnels
  // relay as before.
  void SilenceOpenTunnels();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace z7::testing
