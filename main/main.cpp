// Process entry of the Velmoran Z7 Identity Agent. The program takes no options: everything
// it needs lives in its data folder.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/standard_descriptors.h"
#include "lib/base/threads.h"
#include "lib/identity/identity.h"
#include "lib/logger/journal.h"
#include "lib/logger/logger.h"
#include "lib/service/program.h"
#include "lib/service/service_host.h"
#include "lib/utils/system_root.h"

int main() {
  using namespace z7;
  // Before anything opens a file: no later file may take descriptor 0, 1 or 2 and receive
  // what is meant for the console, and nothing the agent writes is readable by others.
  const auto held = base::HoldStandardDescriptors();
  ::umask(077);
  if (!held) std::fprintf(stderr, "%s\n", held.error().message().c_str());

  logger::Logger& log = logger::NewWithPath("", "");
  // Under systemd, warnings and errors also reach the journal (journalctl -u velmz7ia-service).
  if (auto journal = utils::RootPath("run/systemd/journal/socket")) {
    logger::ForwardToJournal(*journal, "Z7IdentityAgent");
  }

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
  // Threads still running after the bounded stop are abandoned, as the stop promises, and so
  // is a dial the stop gave up on: exit's clean-up must not run under either.
  if (!program.JoinIfFinished() || !base::DetachedThreads().WaitUntil(base::Deadline::In(std::chrono::seconds(0)))) {
    std::_Exit(exit_status);
  }
  return exit_status;
}
