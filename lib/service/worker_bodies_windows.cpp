// The worker threads on Windows: the named pipe, the cloud connection and the sync thread each
// wait for their Windows layer. Each says which one at start and then waits for the stop, so
// that the start-up sequence, the stop and its banners run as they will with the real bodies.
#include "lib/base/signal.h"
#include "lib/base/win32.h"
#include "lib/service/log.h"
#include "lib/service/program.h"

namespace z7::service {
namespace {

void WaitForStopAfterReporting(const base::Error& missing) {
  Log().Error("{}", missing);
  base::ServiceAbortSignal().Wait();
}

void PipeThread() {
  WaitForStopAfterReporting(base::NotYetPorted(
      "the pipe server", "CreateNamedPipeW on \\\\.\\pipe\\velmz7ia-service with its ACL, and ConnectNamedPipe"));
}

void CloudThread() {
  WaitForStopAfterReporting(base::NotYetPorted(
      "the cloud connection", "the inventory for the signed request, and the account platform over netapi32 and WTS"));
}

void SyncThread() {
  WaitForStopAfterReporting(
      base::NotYetPorted("the sync thread", "the account platform over netapi32 (NetUserGetInfo, NetLocalGroup*)"));
}

}  // namespace

WorkerBodies DefaultWorkerBodies() { return {PipeThread, CloudThread, SyncThread}; }

}  // namespace z7::service
