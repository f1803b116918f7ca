/*
 * Opens the cloud's sealed text, keeps the resulting master key in a Protector, and uses that key
 * to unseal other secrets. Decrypt gets the key by way of key2 and hands it to the copy at rest
 * before storing it; Restore fills the same Protector from that copy once the caller's test
 * accepts the key. Replacing the key takes mu_ exclusively, while Has and Open share it.
 */
#include "lib/crypto/master_key.h"

#include <openssl/crypto.h>

#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/crypto/log.h"

namespace z7::crypto {

bool MasterKeyHolder::Has() const {
  std::shared_lock lock(mu_);
  return !key_.IsEmpty();
}

base::Result<void> MasterKeyHolder::Decrypt(std::string_view text) {
  auto decoded = base::Base64Decode(text);
  if (!decoded) return base::Unexpected(decoded.error());
  auto key2 = key2_.GetKey2();
  if (!key2) return base::Unexpected(key2.error());
  auto master = crypto::Decrypt(AsBytes(*decoded), *key2);
  OPENSSL_cleanse(key2->data(), key2->size());
  if (!master) return base::Unexpected(master.error());
  if (auto kept = atRest_.Keep(*master); !kept) {
    Log().Error("keeping the master key at rest failed; it is held in memory only ({})", kept.error());
  }
  // The lock is taken this late so that readers do not wait for the decoding, the opening and the
  // file write, and a text that fails to open returns before key_ is touched.
  std::unique_lock lock(mu_);
  auto set = key_.Set(*master);  // wipes the plaintext
  OPENSSL_cleanse(master->data(), master->size());
  return set;
}

base::Result<bool> MasterKeyHolder::Restore(const std::function<bool(ByteView key)>& still_valid) {
  auto kept = atRest_.Load();
  if (!kept) return base::Unexpected(kept.error());
  if (!*kept) return false;
  Bytes& key = **kept;
  if (!still_valid(key)) {
    OPENSSL_cleanse(key.data(), key.size());
    return base::Unexpected(
        base::Error(fmt::format("the master key kept in {} does not open the device random key", atRest_.path())));
  }
  std::unique_lock lock(mu_);
  auto set = key_.Set(key);  // wipes the plaintext
  if (!set) return base::Unexpected(set.error());
  return true;
}

base::Result<std::unique_ptr<Protector>> MasterKeyHolder::Open(ByteView sealed) {
  std::shared_lock lock(mu_);
  (void)key_.allowAccess();
  auto plaintext = crypto::Decrypt(sealed, key_.raw());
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
  // Reached whether or not the opening worked, so the page is put back to rest either way.
  if (!key_.denyAccess()) Log().Error("Failed to protect master");
  return result;
}

}  // namespace z7::crypto
