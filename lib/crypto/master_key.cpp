#include "lib/crypto/master_key.h"

#include <openssl/crypto.h>

#include <shared_mutex>

#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/log.h"

namespace z7::crypto {
namespace {

// Replacing the master key must not happen while another thread reads it.
std::shared_mutex& MasterKeyMutex() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

}  // namespace

Protector& MasterKey() {
  static auto* holder = new Protector();
  return *holder;
}

bool HasMasterKey() {
  std::shared_lock lock(MasterKeyMutex());
  return !MasterKey().IsEmpty();
}

base::Result<void> DecryptMasterKey(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  if (!decoded) return base::Unexpected(decoded.error());
  auto key2 = GetKey2();
  if (!key2) return base::Unexpected(key2.error());
  auto master = Decrypt(AsBytes(*decoded), *key2);
  OPENSSL_cleanse(key2->data(), key2->size());
  if (!master) return base::Unexpected(master.error());
  std::unique_lock lock(MasterKeyMutex());
  auto set = MasterKey().Set(*master);  // wipes the plaintext
  OPENSSL_cleanse(master->data(), master->size());
  return set;
}

base::Result<std::unique_ptr<Protector>> MasterDecrypt(ByteView sealed) {
  std::shared_lock lock(MasterKeyMutex());
  Protector& master = MasterKey();
  (void)master.allowAccess();
  auto plaintext = Decrypt(sealed, master.raw());
  base::Result<std::unique_ptr<Protector>> result;
  if (!plaintext) {
    result = base::Unexpected(plaintext.error());
  } else {
    auto holder = std::make_unique<Protector>();
    if (auto set = holder->Set(*plaintext); !set) {
      result = base::Unexpected(set.error());
    } else {
      result = std::move(holder);
    }
    OPENSSL_cleanse(plaintext->data(), plaintext->size());
  }
  if (!master.denyAccess()) Log().Error("Failed to protect master");
  return result;
}

}  // namespace z7::crypto
