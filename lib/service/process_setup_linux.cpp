#include <sys/stat.h>

#include <cstdio>

#include "lib/base/free_memory.h"
#include "lib/base/standard_descriptors.h"
#include "lib/logger/journal.h"
#include "lib/service/process_setup.h"
#include "lib/utils/system_root.h"

namespace z7::service {

logger::Logger& SetUpProcess(const base::Result<utils::SystemRoot>& root) {
  // Before anything opens a file: no later file may take descriptor 0, 1 or 2 and receive
  // what is meant for the console, and nothing the agent writes is readable by others.
  const auto held = base::HoldStandardDescriptors();
  ::umask(077);
  // A large message (a "user" reply of thousands of users) leaves nothing behind in the arenas
  // of the threads that read and applied it.
  base::KeepLargeAllocationsApart();
  if (!held) std::fprintf(stderr, "%s\n", held.error().message().c_str());

  logger::Logger& log = logger::NewWithPath("", "");
  // Under systemd, warnings and errors also reach the journal (journalctl -u velmz7ia-service).
  if (root) logger::ForwardToJournal(root->Path("run/systemd/journal/socket"), "Z7IdentityAgent");
  return log;
}

}  // namespace z7::service
