// z7_simulated_pc <root> [<system UUID>]: lays down the tests' PC under a system root for the demo and the
// end-to-end scripts: its firmware tables, a root filesystem (with its UUID) on a disk with a
// serial, processors, memory and operating system, and the local accounts root, alice, bob and
// carol. alice and bob are users of the demo directory, carol is local only; each of the three
// has the local password "local password", so that the agent can enable the account. Nothing
// outside <root> is touched. A fleet of PCs gives each its own system UUID, which names the
// device to the cloud.
#include <crypt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "test/support/local_accounts.h"
#include "test/support/pc_fixture.h"
#include "test/support/root_folder.h"

namespace {

// The SHA-512 crypt hash of `password` under a fixed salt, as etc/shadow holds it.
std::string Sha512Crypt(const std::string& password) {
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), "$6$demopcsalt$", &data, sizeof data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("crypt_rn cannot make a SHA-512 hash");
  return hash;
}

z7::testing::LocalAccounts DemoAccounts() {
  const std::string hash = Sha512Crypt("local password");
  std::string shadow = "root:*:19000:0:99999:7:::\n";
  for (const char* name : {"alice", "bob", "carol"}) shadow += std::string(name) + ":" + hash + ":19000:0:99999:7:::\n";
  return {.passwd =
              "root:x:0:0:root:/root:/bin/bash\n"
              "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
              "bob:x:1002:1002:Bob:/home/bob:/bin/bash\n"
              "carol:x:1003:1003:Carol:/home/carol:/bin/bash\n",
          .shadow = shadow,
          .group = "root:x:0:\nsudo:x:27:\nusers:x:100:\nalice:x:1001:\nbob:x:1002:\ncarol:x:1003:\n"};
}

// The password files are readable by root alone, as on a real PC.
void MakePrivate(const z7::testing::RootFolder& root, const char* relative) {
  const std::string path = root.Path(relative);
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("chmod " + path + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: z7_simulated_pc <root> [<system UUID>]\n");
    return 2;
  }
  try {
    const z7::testing::RootFolder root(argv[1]);
    // The root filesystem's UUID, from which the agent derives the key that seals its device key.
    z7::testing::PcFixture pc{.root_fs_uuid = "5f1c2a3b-6d7e-4f80-9a1b-2c3d4e5f6a7b"};
    if (argc == 3) pc.product_uuid = argv[2];
    z7::testing::WritePc(root, pc);
    z7::testing::WriteInventory(root);
    z7::testing::WriteLocalAccounts(root, DemoAccounts());
    root.Write("etc/gshadow", "");
    MakePrivate(root, "etc/shadow");
    MakePrivate(root, "etc/gshadow");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "z7_simulated_pc: %s\n", e.what());
    return 1;
  }
  return 0;
}
