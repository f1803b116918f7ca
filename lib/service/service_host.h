// Runs a service object the way the operating system's service manager expects: under
// systemd (Type=notify) it reports readiness and stopping; from a terminal it is the console
// mode. Either way SIGTERM or SIGINT stops the service.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace z7::service {

class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<void> Start() = 0;
  virtual base::Result<void> Stop() = 0;
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// Exit status of the process when the service's Start or Stop failed.
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitStopFailed = 2;

class ServiceHost {
 public:
  // Prepares signal handling; call it before any thread is started.
  static base::Result<ServiceHost> Create(ServiceConfig config, Service& service);

  // Starts the service, waits for a stop request, stops it. Returns the exit status: 0, or
  // kExitStartFailed / kExitStopFailed; an error when the stop request cannot be awaited.
  base::Result<int> Run();

  const ServiceConfig& config() const { return config_; }

 private:
  ServiceHost(ServiceConfig config, Service& service) : config_(std::move(config)), service_(&service) {}
  ServiceConfig config_;
  Service* service_;
};

}  // namespace z7::service
