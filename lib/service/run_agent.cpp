#include "lib/service/run_agent.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/base/signal.h"
#include "lib/base/threads.h"
#include "lib/identity/identity.h"
#include "lib/service/process_objects.h"
#include "lib/service/process_setup.h"
#include "lib/service/program.h"
#include "lib/service/service_host.h"

namespace z7::service {

int RunAgent(base::Clock clock) {
  // Read before the set-up, which forwards to the root's journal; it opens no file.
  auto root = utils::SystemRoot::FromProcess();
  logger::Logger& log = SetUpProcess(root);
  if (!root) {
    log.Fatal("cannot find the system root: {}", root.error());
    return EXIT_FAILURE;
  }
  auto data_folder = utils::DataFolder::Of(*root);
  if (!data_folder) {
    log.Fatal("cannot find the data folder: {}", data_folder.error());
    return EXIT_FAILURE;
  }
  ProcessObjects objects(*data_folder);
  // Fired once, when the service stops. Like the objects, it outlives every thread that waits
  // on it: threads still running at the end are abandoned by _Exit below, before it goes.
  base::Signal abort;
  ProcessState process{abort, utils::Environment{*root, clock}, objects.parts(),
                       RestartRequest(ServiceHost::RestartsOnExit(), ServiceHost::RequestStop)};
  Program program(process);
  ServiceConfig config{std::string(identity::kServiceName), std::string(identity::kDisplayName),
                       std::string(identity::kDescription)};
  auto host = ServiceHost::Create(std::move(config), program);
  if (!host) {
    log.Fatal("{}", host.error());
    return EXIT_FAILURE;
  }

  auto status = host->Run();
  if (!status) log.Error("{}", status.error());
  const int exit_status = status.value_or(0);
  // Threads still running after the bounded stop are abandoned, as the stop promises, and so
  // is a dial the stop gave up on: exit's clean-up must not run under either.
  if (!program.JoinIfFinished() || !base::DetachedThreads().WaitUntil(base::Deadline::In(std::chrono::seconds(0)))) {
    std::_Exit(exit_status);
  }
  return exit_status;
}

}  // namespace z7::service
