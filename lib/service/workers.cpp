#include "lib/service/workers.h"

#include <thread>

#include "lib/base/signal.h"
#include "lib/ipc/route_map.h"
#include "lib/ipc/server.h"
#include "lib/service/log.h"
#include "lib/service/sign_in.h"
#include "lib/service/wiring.h"
#include "lib/utils/device_status.h"
#include "lib/utils/service_abort.h"
#include "lib/utils/system_root.h"

namespace z7::service {

void ipcThread() {
  Log().Info("[ipcThread] start");
  PipeServerSlot slot;
  base::WaitGroup serving;
  serving.Add(1);
  const ipc::Handshake handshake = ProcessSignIn().handshake();
  std::thread loop([&] { ServePipe(slot, serving, handshake); });

  base::ServiceAbortSignal().Wait();
  {
    std::lock_guard lock(slot.mu);
    if (slot.server) slot.server->Close();
  }
  serving.Wait();
  loop.join();
  Log().Info("[ipcThread] stopped");
}

namespace {

// The sign-in server as the pipe thread closes it.
class PipeServer : public ClosableServer {
 public:
  explicit PipeServer(std::unique_ptr<ipc::Server> server) : server_(std::move(server)) {}
  void Close() override { (void)server_->Close(); }  // a failure is logged by the server
  base::Result<void> Handle() { return server_->Handle(); }

 private:
  std::unique_ptr<ipc::Server> server_;
};

}  // namespace

void ServePipe(PipeServerSlot& slot, base::WaitGroup& done, const ipc::Handshake& handshake) {
  while (!utils::IsServiceAborted()) {
    ipc::Router routes = ipc::getIpcRouteMap(utils::GetDeviceStatus());
    std::shared_ptr<PipeServer> server;
    {
      std::lock_guard lock(slot.mu);
      // Checked again under the mutex: a stop that closed the slot before this point would
      // otherwise leave the new server accepting for ever.
      if (utils::IsServiceAborted()) break;
      auto path = utils::RootPath(ipc::kPipeName);
      auto created = path ? ipc::NewServer(*path, std::move(routes), handshake)
                          : base::Result<std::unique_ptr<ipc::Server>>(base::Unexpected(path.error()));
      if (!created) {
        Log().Error("create ipc server failed: {}", created.error());
        break;
      }
      server = std::make_shared<PipeServer>(std::move(*created));
      slot.server = server;
    }
    while (server->Handle()) {
    }
    server->Close();
  }
  done.Done();
}

void cloudThread() { Wiring::Get().RunCloudThread(); }
void syncThread() { Wiring::Get().RunSyncThread(); }

}  // namespace z7::service
