// A version file of the data folder, read from any file content.
#include "fuzz/fuzz_root.h"
#include "lib/updater/updater.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  z7::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  z7::fuzz::WriteRootFile("var/lib/Velmoran/Z7IdentityAgent/config_version", z7::fuzz::AsText(data, size));
  (void)z7::updater::ReadVersionFile("config_version");
  return 0;
}
