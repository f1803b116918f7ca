// The account files of the system root (passwd, shadow, group, login.defs): the first byte
// picks the file, the rest is its content.
#include "fuzz/fuzz_root.h"
#include "lib/user/platform/account_files_linux.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  z7::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view content = z7::fuzz::AsText(data + 1, size - 1);
  namespace platform = z7::user::platform;
  switch (data[0] % 4) {
    case 0:
      z7::fuzz::WriteRootFile("etc/passwd", content);
      (void)platform::ReadPasswd(z7::fuzz::PrivateRoot());
      break;
    case 1:
      z7::fuzz::WriteRootFile("etc/shadow", content);
      (void)platform::ReadShadow(z7::fuzz::PrivateRoot());
      break;
    case 2:
      z7::fuzz::WriteRootFile("etc/group", content);
      (void)platform::ReadGroups(z7::fuzz::PrivateRoot());
      break;
    default:
      z7::fuzz::WriteRootFile("etc/login.defs", content);
      (void)platform::ReadUidRange(z7::fuzz::PrivateRoot());
      break;
  }
  return 0;
}
