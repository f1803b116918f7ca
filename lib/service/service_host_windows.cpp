// The service host on Windows in console mode: Ctrl+C, Ctrl+Break, closing the console or the
// system's shutdown asks for the stop. Running under the service control manager
// (StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW, SetServiceStatus) is the next
// step of the Windows build.
#include <windows.h>

#include "lib/base/signal.h"
#include "lib/base/win32.h"
#include "lib/service/log.h"
#include "lib/service/service_host.h"

namespace z7::service {
namespace {

// The console's control events arrive on a thread of their own; the host waits for this.
base::Signal& StopRequest() {
  static base::Signal* requested = new base::Signal();  // lives as long as the process
  return *requested;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      StopRequest().Fire();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

base::Result<ServiceHost> ServiceHost::Create(ServiceConfig config, Service& service) {
  StopRequest();
  if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return base::Unexpected(base::LastWindowsError("SetConsoleCtrlHandler"));
  }
  return ServiceHost(std::move(config), service);
}

base::Result<int> ServiceHost::Run() {
  if (auto started = service_->Start(); !started) {
    Log().Error("{} failed to start: {}", config_.name, started.error());
    return kExitStartFailed;
  }
  StopRequest().Wait();
  if (auto stopped = service_->Stop(); !stopped) {
    Log().Error("{} failed to stop: {}", config_.name, stopped.error());
    return kExitStopFailed;
  }
  return service_->RestartWanted() ? kExitRestart : 0;
}

// A console is started again by nobody.
bool ServiceHost::RestartsOnExit() { return false; }

void ServiceHost::RequestStop() { StopRequest().Fire(); }

}  // namespace z7::service
