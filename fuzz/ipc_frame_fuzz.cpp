// The sign-in socket's framing and request envelope: arbitrary bytes from a client are cut
// into frames and each frame is read as a request.
#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/ipc/envelope.h"
#include "lib/ipc/string_ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = z7::fuzz::AsText(data, size);
  for (bool at_eof : {false, true}) {
    std::string_view input = rest;
    for (;;) {
      const z7::ipc::Split split = z7::ipc::tokenize(input, at_eof, z7::ipc::kDelimiter);
      if (split.advance > input.size()) std::abort();
      if (split.token) (void)z7::ipc::ParseRequest(*split.token);
      if (split.advance == 0) break;
      input.remove_prefix(split.advance);
    }
  }
  return 0;
}
