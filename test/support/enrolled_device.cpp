/*
 * Writes the files of an enrolled device, whose secrets form a chain. key2, stored in k2, opens
 * both the private key on disk and the master key that the cloud sends; the master key in turn
 * opens the random key in random.db. MetaKeyBody and Enroll must therefore be given the same
 * DeviceSecrets, or the agent cannot unseal what it finds.
 */
#include "test/support/enrolled_device.h"

#include <filesystem>
#include <stdexcept>

#include "lib/base/encoding.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/db/random_db.h"
#include "test/support/pc_fixture.h"
#include "test/support/system_root_of.h"

namespace z7::testing {
namespace {

// Sealing failures throw, so a broken fixture stops the test at once.
std::string Seal(std::string_view plaintext, std::string_view key) {
  auto sealed = crypto::Encrypt(crypto::AsBytes(plaintext), crypto::AsBytes(key));
  if (!sealed) throw std::runtime_error(sealed.error().message());
  return std::string(sealed->begin(), sealed->end());
}

}  // namespace

void Enroll(const TempRoot& root, const DeviceSecrets& secrets) {
  root.WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(secrets.key2) + "\"}");
  root.WriteData("private.key", Seal(secrets.device_key.private_key_base64, secrets.key2));

  db::randomDb store{testing::DataFolderOf(root)};
  if (auto opened = store.InitWithPath(root.DataPath("random.db")); !opened) {
    throw std::runtime_error(opened.error().message());
  }
  // Sealed under the master key, which is itself not written to disk: the agent has to get it from
  // the cloud first.
  const std::string sealed = Seal(secrets.random_key, secrets.master);
  auto inserted = store.SetRandomKey(
      db::kDeviceRandomKey,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(sealed.data()), sealed.size()));
  if (!inserted) throw std::runtime_error(inserted.error().message());
}

void InstallEnrolledAgent(const TempRoot& root, const DeviceSecrets& secrets, std::string_view status,
                          std::string_view domain) {
  // The folder must exist before the writes below and before Enroll opens its database there.
  root.MakeDataFolder();
  std::filesystem::create_directories(root.DataPath("data"));
  root.WriteData("device_signature", StoredSignature());
  root.WriteData("device_status", status);
  root.WriteData("tenant", "acme");
  root.WriteData("domain", domain);
  root.WriteData("config_version", "6");
  Enroll(root, secrets);
}

std::string MetaKeyBody(const DeviceSecrets& secrets) {
  return R"({"key":")" + base::Base64Encode(Seal(secrets.master, secrets.key2)) + "\"}";
}

}  // namespace z7::testing
