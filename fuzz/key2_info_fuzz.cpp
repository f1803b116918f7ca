// The k2 record of the data folder, read from any file content.
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/crypto/key2.h"
#include "lib/utils/data_folder.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  z7::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = z7::utils::DataFolder::Of(z7::fuzz::PrivateRoot()).value().Path("k2");
  z7::fuzz::WriteRootFile("var/lib/Velmoran/Z7IdentityAgent/k2", z7::fuzz::AsText(data, size));
  z7::crypto::Key2Info info;
  (void)info.LoadFromFile(path);
  return 0;
}
