// The service host on Linux: systemd's notify protocol when NOTIFY_SOCKET is set, a console
// otherwise. The stop signals are blocked in every thread and taken with sigwait, so no
// handler runs on an arbitrary thread.
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/service/log.h"
#include "lib/service/service_host.h"

namespace z7::service {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void Notify(const char* state) {
  // Without NOTIFY_SOCKET (console mode) this does nothing.
  if (const int r = sd_notify(0, state); r < 0) Log().Warn("sd_notify {} failed: {}", state, std::strerror(-r));
}

}  // namespace

base::Result<ServiceHost> ServiceHost::Create(ServiceConfig config, Service& service) {
  const sigset_t set = StopSignals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Unexpected(base::Error::FromErrno(err, "block stop signals"));
  }
  // A peer that goes away must fail a write, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  return ServiceHost(std::move(config), service);
}

base::Result<int> ServiceHost::Run() {
  if (auto started = service_->Start(); !started) {
    Log().Error("{} failed to start: {}", config_.name, started.error());
    return kExitStartFailed;
  }
  Notify("READY=1");

  const sigset_t set = StopSignals();
  int received = 0;
  while (const int err = sigwait(&set, &received)) {
    if (err != EINTR) return base::Unexpected(base::Error::FromErrno(err, "wait for a stop signal"));
  }

  Notify("STOPPING=1");
  if (auto stopped = service_->Stop(); !stopped) {
    Log().Error("{} failed to stop: {}", config_.name, stopped.error());
    return kExitStopFailed;
  }
  return service_->RestartWanted() ? kExitRestart : 0;
}

// Type=notify: systemd named its socket.
bool ServiceHost::RestartsOnExit() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// The stop signal, to the whole process: the host's sigwait takes it.
void ServiceHost::RequestStop() { ::kill(::getpid(), SIGTERM); }

}  // namespace z7::service
