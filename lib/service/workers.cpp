#include "lib/service/workers.h"

#include <thread>

#include "lib/ipc/server.h"
#include "lib/service/log.h"
#include "lib/service/sign_in_sockets.h"
#include "lib/utils/system_root.h"

namespace z7::service {

namespace {

// The sign-in server on the socket open to every user; none, logged, when it cannot listen.
std::unique_ptr<ipc::Server> ServeUserSocket(const std::string& path, const ipc::Handshake& handshake) {
  auto created = ipc::NewServer(path, ipc::NewRouter(), handshake, ipc::SocketAccess::kEveryUser);
  if (!created) {
    Log().Error("create ipc server for every user failed: {}", created.error());
    return nullptr;
  }
  return std::move(*created);
}

}  // namespace

void ipcThread(Wiring& wiring) {
  Log().Info("[ipcThread] start");
  const base::Signal& abort = wiring.Abort();
  PipeServerSlot slot;
  base::WaitGroup serving;
  serving.Add(1);
  const ipc::Handshake handshake = wiring.SignInRoad().handshake();
  const CurrentRouteTable current_routes = [&wiring] { return wiring.PipeRoutes(); };
  const SignInSockets sockets = SignInSocketsOf(wiring.Root());
  std::thread loop([&] { ServePipe(sockets.service, slot, serving, handshake, current_routes, abort); });
  // The socket open to every user serves sign-ins only, in every device status.
  std::unique_ptr<ipc::Server> user_server =
      sockets.every_user ? ServeUserSocket(*sockets.every_user, handshake) : nullptr;
  std::thread user_loop;
  if (user_server) {
    user_loop = std::thread([&] {
      while (user_server->Handle()) {}
    });
  }

  abort.Wait();
  {
    std::lock_guard lock(slot.mu);
    if (slot.server) slot.server->Close();
  }
  if (user_server) (void)user_server->Close();  // a failure is logged by the server
  serving.Wait();
  loop.join();
  if (user_loop.joinable()) user_loop.join();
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

void ServePipe(const std::string& socket_path, PipeServerSlot& slot, base::WaitGroup& done,
               const ipc::Handshake& handshake, const CurrentRouteTable& current_routes, const base::Signal& abort) {
  while (!abort.Fired()) {
    ipc::Router routes = current_routes();
    std::shared_ptr<PipeServer> server;
    {
      std::lock_guard lock(slot.mu);
      // Checked again under the mutex: a stop that closed the slot before this point would
      // otherwise leave the new server accepting for ever.
      if (abort.Fired()) break;
      auto created = ipc::NewServer(socket_path, std::move(routes), handshake);
      if (!created) {
        Log().Error("create ipc server failed: {}", created.error());
        break;
      }
      server = std::make_shared<PipeServer>(std::move(*created));
      slot.server = server;
    }
    Log().Info("serving sign-ins on {}", socket_path);
    while (server->Handle()) {}
    server->Close();
  }
  done.Done();
}

}  // namespace z7::service
