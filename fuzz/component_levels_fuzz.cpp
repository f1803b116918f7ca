// The per-component log levels file, read from any text.
#include <cstdlib>

#include "fuzz/fuzz_root.h"
#include "lib/logger/component_levels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = z7::fuzz::AsText(data, size);
  (void)z7::logger::ParseComponentLevels(text);
  long long value = 0;
  (void)z7::logger::ParseWholeInt(text, value);
  return 0;
}
