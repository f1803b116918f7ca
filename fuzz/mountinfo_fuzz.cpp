// The mount table: finding the entry of the root filesystem in any text.
#include "fuzz/fuzz_root.h"
#include "lib/system/mountinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)z7::system::RootMount(z7::fuzz::AsText(data, size), "/");
  return 0;
}
