#include "lib/service/workers.h"

#include <thread>

#include "lib/base/signal.h"
#include "lib/service/log.h"

namespace z7::service {

void ipcThread() {
  Log().Info("[ipcThread] start");
  PipeServerSlot slot;
  base::WaitGroup serving;
  serving.Add(1);
  std::thread loop([&] { ServePipe(slot, serving); });

  base::ServiceAbortSignal().Wait();
  {
    std::lock_guard lock(slot.mu);
    if (slot.server) slot.server->Close();
  }
  serving.Wait();
  loop.join();
  Log().Info("[ipcThread] stopped");
}

// The sign-in pipe, the cloud supervisor and the sync loop come with their own packages;
// until then the pipe has no server to serve and the other two threads idle until the stop.
void ServePipe(PipeServerSlot&, base::WaitGroup& done) { done.Done(); }
void cloudThread() { base::ServiceAbortSignal().Wait(); }
void syncThread() { base::ServiceAbortSignal().Wait(); }

}  // namespace z7::service
