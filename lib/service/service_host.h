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
  // Whether the service asked, before it stopped, to be started again at once.
  virtual bool RestartWanted() const { return false; }
};

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// Exit status of the process when the service's Start or Stop failed.
inline constexpr int kExitStartFailed = 1;
inline constexpr int kExitStopFailed = 2;
// Exit status of a stop that the service asked for to be started again: the systemd unit
// counts it as success and restarts (SuccessExitStatus=, RestartForceExitStatus=).
inline constexpr int kExitRestart = 3;

class ServiceHost {
 public:
  // Prepares signal handling; call it before any thread is started.
  static base::Result<ServiceHost> Create(ServiceConfig config, Service& service);

  // Starts the service, waits for a stop request, stops it. Returns the exit status: 0,
  // kExitRestart when the service wants to be started again, or kExitStartFailed /
  // kExitStopFailed; an error when the stop request cannot be awaited.
  base::Result<int> Run();

  // Whether this process's service manager starts the service again when it exits with
  // kExitRestart: systemd does (the unit says so); a console does not.
  static bool RestartsOnExit();
  // Asks the host of this process to stop the service, as the service manager would.
  static void RequestStop();

  const ServiceConfig& config() const { return config_; }

 private:
  ServiceHost(ServiceConfig config, Service& service) : config_(std::move(config)), service_(&service) {}
  ServiceConfig config_;
  Service* service_;
};

}  // namespace z7::service
