// The session records of the system root's run/utmp, read from any bytes: every session found
// names a process and a user within the record's field.
#include <utmpx.h>

#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/user/platform/sessions_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  z7::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  z7::fuzz::WriteRootFile("run/utmp", z7::fuzz::AsText(data, size));
  auto sessions = z7::user::platform::FindSessions(z7::fuzz::PrivateRoot(), [](std::string_view) { return true; });
  if (!sessions) return 0;
  if (sessions->size() > size / sizeof(utmpx)) std::abort();
  for (const auto& session : *sessions) {
    if (session.leader <= 0 || session.user.size() > sizeof(utmpx{}.ut_user)) std::abort();
    if (session.user.find('\0') != std::string::npos) std::abort();
  }
  return 0;
}
