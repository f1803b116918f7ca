#include "lib/service/verifier_start.h"

#include <openssl/crypto.h>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/master_key.h"
#include "lib/db/random_db.h"
#include "lib/db/verifier_db.h"
#include "lib/utils/system_lock.h"
#include "lib/service/efs_report.h"
#include "lib/service/log.h"
#include "lib/updater/updaters.h"

namespace z7::service {
namespace {

constexpr int kVerifierLayoutVersion = 2;

// Opens the store and records its layout in `folder`; logs and returns the first failure. A
// failed open is followed by the file-encryption report of `reported` (the open's own error
// when null).
base::Result<void> OpenStore(db::verifierDb& store, const utils::DataFolder& folder, crypto::Protector& random_key,
                             const base::Error* reported = nullptr) {
  if (auto opened = store.Init(random_key); !opened) {
    Log().Error("Unable to init verifier db ({})", opened.error());
    reportEFSInfo(reported != nullptr ? *reported : opened.error(), folder.root(), store.path());
    return opened;
  }
  updater::VerifierdbUpdater verifier(folder);
  if (auto recorded = verifier.SetVersion(kVerifierLayoutVersion); !recorded) {
    Log().Error("SetVersion for Verifierdb failed ({})", recorded.error());
    return recorded;
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<crypto::Protector>> OpenDeviceRandomKey(const ProcessParts& process) {
  auto sealed = process.randomKeys.randomKey(db::kDeviceRandomKey);
  if (!sealed) {
    Log().Error("Unable to get encRKey ({})", sealed.error());
    return base::Unexpected(sealed.error());
  }
  auto random_key = process.masterKey.Open(crypto::AsBytes(*sealed));
  if (!random_key) Log().Error("Unable to create r key protector ({})", random_key.error());
  return random_key;
}

base::Result<void> initializeVerifierDb(const ProcessParts& process, const base::Signal& abort) {
  auto random_key = OpenDeviceRandomKey(process);
  if (!random_key) return base::Unexpected(random_key.error());

  updater::VerifierdbUpdater verifier(process.dataFolder);
  base::Result<void> first = updater::Update(verifier);
  if (!first) {
    Log().Error("Update verifier db failed {}", first.error());
  } else {
    first = OpenStore(process.verifiers, process.dataFolder, **random_key);
  }
  if (first) return {};

  // Recovery: the store is deleted and created again empty; the next user synchronisation
  // fills it.
  Log().Error("initializeVerifierDb failed, remove db file directly and wait to rebuild");
  if (auto cleaned =
          db::cleanUpDB(process.verifiers, process.randomKeys, process.flags, process.dbSection, abort, true);
      !cleaned) {
    return first;
  }
  if (auto reopened = OpenStore(process.verifiers, process.dataFolder, **random_key, &first.error()); !reopened)
    return first;
  Log().Info("recover verifier db success");
  return {};
}

void RestoreOfflineSignIn(const ProcessParts& process, const base::Signal& abort) {
  auto sealed = process.randomKeys.randomKey(db::kDeviceRandomKey);
  if (!sealed) {
    Log().Info("no master key restored: no device random key yet ({})", sealed.error());
    return;
  }
  auto restored = process.masterKey.Restore([&](crypto::ByteView key) {
    auto random_key = crypto::Decrypt(crypto::AsBytes(*sealed), key);
    if (random_key) OPENSSL_cleanse(random_key->data(), random_key->size());
    return random_key.has_value();
  });
  if (!restored) {
    Log().Error("restoring the master key from its copy at rest failed; the cloud's next key opens the stores ({})",
                restored.error());
    return;
  }
  if (!*restored) return;
  Log().Info("master key restored from its copy at rest");
  if (auto opened = initializeVerifierDb(process, abort); !opened) return;
  process.flags.set(true, {utils::kVerifierStoreReady});
  Log().Info("Verifier db ready");
}

}  // namespace z7::service
