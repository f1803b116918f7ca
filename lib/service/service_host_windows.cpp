// The service host on Windows. Under the service control manager the dispatcher runs the
// service on a thread of its own and reports each state (start pending, running, stop
// pending, stopped); the stop and shutdown controls ask for the stop. Started from a console
// instead (the dispatcher answers ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), Ctrl+C,
// Ctrl+Break, closing the console or the system's shutdown ask for it.
#include <windows.h>

#include <mutex>

#include "lib/base/signal.h"
#include "lib/base/win32.h"
#include "lib/service/log.h"
#include "lib/service/program.h"
#include "lib/service/service_host.h"

namespace z7::service {
namespace {

// The console's control events and the service manager's controls arrive on threads of their
// own; the host waits for this.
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

// How long the service manager is told to wait for the next report while starting and
// stopping: the start returns at once, the stop is bounded by the program's stop timeout.
constexpr DWORD kStartWaitHintMs = 10'000;
constexpr DWORD kStopWaitHintMs = static_cast<DWORD>(std::chrono::milliseconds(kStopTimeout).count()) + 5'000;

// The status the service manager last heard, reported again when it interrogates.
class StatusReporter {
 public:
  StatusReporter() { status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS; }

  // The manager's handle, once the control handler is registered; reports before it go nowhere.
  void Attach(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard guard(mu_);
    handle_ = handle;
  }

  // `exit_status` is the host's exit status (0, kExitStartFailed, kExitStopFailed): a non-zero
  // one reaches the manager as the service-specific exit code.
  void Report(DWORD state, DWORD wait_hint_ms = 0, int exit_status = 0) {
    std::lock_guard guard(mu_);
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status_.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = static_cast<DWORD>(exit_status);
    status_.dwWaitHint = wait_hint_ms;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? ++checkpoint_ : 0;
    SendLocked();
  }

  // Says again what was said last (an interrogation).
  void Repeat() {
    std::lock_guard guard(mu_);
    SendLocked();
  }

  DWORD state() {
    std::lock_guard guard(mu_);
    return status_.dwCurrentState;
  }

 private:
  void SendLocked() {
    if (handle_ != nullptr && !::SetServiceStatus(handle_, &status_))
      Log().Warn("{}", base::LastWindowsError("SetServiceStatus"));
  }

  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex mu_;
  SERVICE_STATUS status_{};
  DWORD checkpoint_ = 0;
};

// What the dispatcher's thread needs: ServiceMain takes no context of ours, so the host
// leaves it here before it starts the dispatcher (which runs at most once in a process).
struct DispatchedService {
  const ServiceConfig* config = nullptr;
  Service* service = nullptr;
  int exit_status = 0;
};
DispatchedService g_dispatched;

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void* context) {
  auto& reporter = *static_cast<StatusReporter*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (reporter.state() == SERVICE_RUNNING) reporter.Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
      StopRequest().Fire();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      reporter.Repeat();
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Runs the service from the start to the stop; the result is the host's exit status.
int RunUntilStopped(const ServiceConfig& config, Service& service, StatusReporter* reporter) {
  if (reporter != nullptr) reporter->Report(SERVICE_START_PENDING, kStartWaitHintMs);
  if (auto started = service.Start(); !started) {
    Log().Error("{} failed to start: {}", config.name, started.error());
    return kExitStartFailed;
  }
  if (reporter != nullptr) reporter->Report(SERVICE_RUNNING);
  StopRequest().Wait();
  if (reporter != nullptr) reporter->Report(SERVICE_STOP_PENDING, kStopWaitHintMs);
  if (auto stopped = service.Stop(); !stopped) {
    Log().Error("{} failed to stop: {}", config.name, stopped.error());
    return kExitStopFailed;
  }
  return 0;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  const ServiceConfig& config = *g_dispatched.config;
  // Lives until the process ends: the manager may still send a control after the stop.
  auto* reporter = new StatusReporter();
  const std::wstring name = base::ToWide(config.name);
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), OnServiceControl, reporter);
  if (handle == nullptr) {
    Log().Error("{}", base::LastWindowsError("RegisterServiceCtrlHandlerExW " + config.name));
    g_dispatched.exit_status = kExitStartFailed;
    return;
  }
  reporter->Attach(handle);
  g_dispatched.exit_status = RunUntilStopped(config, *g_dispatched.service, reporter);
  reporter->Report(SERVICE_STOPPED, 0, g_dispatched.exit_status);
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
  g_dispatched = DispatchedService{.config = &config_, .service = service_};
  std::wstring name = base::ToWide(config_.name);
  const SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has reported that it stopped.
  if (::StartServiceCtrlDispatcherW(table)) return g_dispatched.exit_status;
  if (const DWORD error = ::GetLastError(); error != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return base::Unexpected(base::WindowsError(error, "StartServiceCtrlDispatcherW " + config_.name));
  }
  // Not started by the service manager: the console mode.
  const int status = RunUntilStopped(config_, *service_, nullptr);
  if (status != 0) return status;
  return service_->RestartWanted() ? kExitRestart : 0;
}

// Nothing starts the service again on its own: the service manager would only through
// recovery actions, which the package does not set, and a console never does.
bool ServiceHost::RestartsOnExit() { return false; }

void ServiceHost::RequestStop() { StopRequest().Fire(); }

}  // namespace z7::service
