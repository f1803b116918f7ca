// Process entry of the Velmoran Z7 Identity Agent on Windows, in console mode. The program
// takes no options: everything it needs lives in its data folder.
#include <chrono>
#include <cstdlib>
#include <string>

#include "lib/base/threads.h"
#include "lib/identity/identity.h"
#include "lib/logger/logger.h"
#include "lib/service/program.h"
#include "lib/service/service_host.h"

int main() {
  using namespace z7;
  logger::Logger& log = logger::NewWithPath("", "");

  service::Program program;
  service::ServiceConfig config{std::string(identity::kServiceName), std::string(identity::kDisplayName),
                                std::string(identity::kDescription)};
  auto host = service::ServiceHost::Create(std::move(config), program);
  if (!host) {
    log.Fatal("{}", host.error());
    return EXIT_FAILURE;
  }
  auto status = host->Run();
  if (!status) log.Error("{}", status.error());
  const int exit_status = status.value_or(0);
  // Threads still running after the bounded stop are abandoned, as the stop promises.
  if (!program.JoinIfFinished() || !base::DetachedThreads().WaitUntil(base::Deadline::In(std::chrono::seconds(0)))) {
    std::_Exit(exit_status);
  }
  return exit_status;
}
