/*
 * Stores the master key between runs as a small JSON file that names its own sealing. Chosen turns
 * the settings into a sealing, Keep seals the key that way and replaces the file, and Load opens
 * whatever the file says it is, then seals it again through Keep when the settings now ask for
 * something else. The settings are read again on each call, so a change takes effect without a new
 * object. The object itself holds no key material, only references and the path.
 */
#include "lib/crypto/master_key_at_rest.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/log.h"
#include "lib/crypto/tpm_seal.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/files.h"

namespace z7::crypto {
namespace {

constexpr std::string_view kTpmName = "tpm";
constexpr std::string_view kKey2Name = "key2";
constexpr std::string_view kMemoryName = "memory";
constexpr std::string_view kResourceManager = "dev/tpmrm0";

// A setting's text without the line end that `echo value > file` leaves; none when unset.
base::Result<std::optional<std::string>> Setting(utils::ConfigManager& settings, std::string_view key) {
  auto value = settings.GetConfig(std::string(key));
  if (!value) {
    // Just a missing file counts as unset. Other read errors are passed on, so that an unreadable
    // setting is not mistaken for one that nobody made.
    if (value.error().Is(std::errc::no_such_file_or_directory)) return std::optional<std::string>();
    return base::Unexpected(base::Errorf("unable to read setting {} ({})", key, value.error()));
  }
  std::string text = std::move(*value);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return std::optional<std::string>(std::move(text));
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The two fields of the file, with the Base64 already undone. The sealing is kept as the text
// found there, and it is Load that decides whether the name is known.
struct SealedCopy {
  std::string sealing;
  Bytes sealed;
};

base::Result<SealedCopy> ReadCopy(const std::string& path) {
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Unexpected(text.error());
  // With exceptions off, text that does not parse gives a discarded value, which is not an object,
  // so the check below refuses it together with missing or wrongly typed fields.
  const auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("sealing") || !j["sealing"].is_string() || !j.contains("sealed") ||
      !j["sealed"].is_string()) {
    return base::Unexpected(base::Error(fmt::format("{} is not a sealed master key", path)));
  }
  auto sealed = base::Base64Decode(j["sealed"].get<std::string>());
  if (!sealed) return base::Unexpected(base::Errorf("{}: sealed ({})", path, sealed.error()));
  return SealedCopy{j["sealing"].get<std::string>(), Bytes(sealed->begin(), sealed->end())};
}

// Written beside and renamed over the old copy, so that a crash leaves one whole copy.
base::Result<void> WriteCopy(const std::string& path, AtRest sealing, ByteView sealed) {
  nlohmann::ordered_json out;
  out["sealing"] = AtRestName(sealing);
  out["sealed"] = base::Base64Encode(sealed);
  const std::string fresh = path + ".new";
  if (auto written = utils::WriteFile(fresh, out.dump(), utils::kWriteWholeFile, 0600); !written) return written;
  if (std::rename(fresh.c_str(), path.c_str()) != 0) {
    // The error is built before the leftover file is removed, because remove may overwrite errno.
    auto failure = base::Error::FromErrno(errno, fmt::format("rename {} to {}", fresh, path));
    std::remove(fresh.c_str());
    return base::Unexpected(failure);
  }
  return {};
}

}  // namespace

base::Result<std::string> SealingOfCopy(const std::string& path) {
  auto copy = ReadCopy(path);
  if (!copy) return base::Unexpected(copy.error());
  return std::move(copy->sealing);
}

std::string_view AtRestName(AtRest sealing) {
  switch (sealing) {
    case AtRest::kTpm:
      return kTpmName;
    case AtRest::kKey2:
      return kKey2Name;
    case AtRest::kMemoryOnly:
      return kMemoryName;
  }
  // Reached just for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new sealing lacks a name.
  return "?";
}

base::Result<std::string> MasterKeyAtRest::TpmInterface() const {
  auto configured = Setting(settings_, kTpmInterfaceSetting);
  if (!configured) return base::Unexpected(configured.error());
  // A configured interface is returned as it stands, without a look at whether it exists; a wrong
  // name shows up later, when the TPM is used. An empty setting counts as unset.
  if (*configured && !(*configured)->empty()) return std::move(**configured);
  const std::string device = root_.Path(kResourceManager);
  if (!Exists(device)) {
    return base::Unexpected(
        base::Error(fmt::format("no TPM: {} does not exist and {} is not set", device, kTpmInterfaceSetting)));
  }
  return "device:" + device;
}

base::Result<AtRest> MasterKeyAtRest::Chosen() const {
  auto value = Setting(settings_, kMasterKeyAtRestSetting);
  if (!value) return base::Unexpected(value.error());
  // With no choice made, an error from TpmInterface means key2 and is not reported. With "tpm" set
  // explicitly the same error does surface, from Keep or Load, instead of a quiet change to key2.
  if (!*value || (*value)->empty()) return TpmInterface() ? AtRest::kTpm : AtRest::kKey2;
  for (AtRest sealing : {AtRest::kTpm, AtRest::kKey2, AtRest::kMemoryOnly}) {
    if (**value == AtRestName(sealing)) return sealing;
  }
  return base::Unexpected(base::Error(fmt::format("setting {} is '{}': it must be {}, {} or {}",
                                                  kMasterKeyAtRestSetting, **value, kTpmName, kKey2Name, kMemoryName)));
}

// The old copy is replaced in the last step, so a failure to choose, to get key2 or to seal leaves
// the file as it was.
base::Result<void> MasterKeyAtRest::Keep(ByteView master) const {
  auto sealing = Chosen();
  if (!sealing) return base::Unexpected(sealing.error());
  base::Result<Bytes> sealed;
  switch (*sealing) {
    case AtRest::kMemoryOnly:
      return Wipe();
    case AtRest::kKey2: {
      auto key2 = key2_.GetKey2();
      if (!key2) return base::Unexpected(key2.error());
      sealed = Encrypt(master, *key2);
      // Wiped before the result of Encrypt is looked at, so a failed sealing leaves no key2 in
      // this buffer either.
      OPENSSL_cleanse(key2->data(), key2->size());
      break;
    }
    case AtRest::kTpm: {
      auto tcti = TpmInterface();
      if (!tcti) return base::Unexpected(tcti.error());
      sealed = TpmSealer(*tcti).Seal(master);
      break;
    }
  }
  if (!sealed) return base::Unexpected(sealed.error());
  return WriteCopy(path_, *sealing, *sealed);
}

base::Result<std::optional<Bytes>> MasterKeyAtRest::Load() const {
  auto sealing = Chosen();
  if (!sealing) return base::Unexpected(sealing.error());
  if (*sealing == AtRest::kMemoryOnly) {
    if (auto wiped = Wipe(); !wiped) return base::Unexpected(wiped.error());
    return std::optional<Bytes>();
  }
  // No file is an ordinary state, such as before the first key arrives, and gives an empty
  // optional; a file that exists but cannot be read or opened is an error.
  if (!Exists(path_)) return std::optional<Bytes>();
  auto copy = ReadCopy(path_);
  if (!copy) return base::Unexpected(copy.error());
  base::Result<Bytes> opened;
  // The file's own word picks the way to open it. With a copy marked "key2" and the setting now
  // "tpm", this branch opens it with key2, and the comparison further down then has Keep write a
  // "tpm" copy.
  if (copy->sealing == kKey2Name) {
    auto key2 = key2_.GetKey2();
    if (!key2) return base::Unexpected(key2.error());
    opened = Decrypt(copy->sealed, *key2);
    OPENSSL_cleanse(key2->data(), key2->size());
  } else if (copy->sealing == kTpmName) {
    auto tcti = TpmInterface();
    if (!tcti) return base::Unexpected(tcti.error());
    opened = TpmSealer(*tcti).Unseal(copy->sealed);
  } else {
    return base::Unexpected(base::Error(fmt::format("{} is sealed in an unknown way ('{}')", path_, copy->sealing)));
  }
  if (!opened) return base::Unexpected(base::Errorf("{} ({}): {}", path_, copy->sealing, opened.error()));
  // A setting changed since the copy was made: the copy follows it now, not at the cloud's
  // next key.
  if (copy->sealing != AtRestName(*sealing)) {
    // A failure here is logged and not returned: the key is already open and still goes to the
    // caller, and the next Load meets the same mismatch and tries again.
    if (auto resealed = Keep(*opened); !resealed) {
      Log().Error("sealing the master key at rest with {} failed ({})", AtRestName(*sealing), resealed.error());
    } else {
      Log().Info("master key at rest sealed again: {} instead of {}", AtRestName(*sealing), copy->sealing);
    }
  }
  return std::optional<Bytes>(std::move(*opened));
}

base::Result<void> MasterKeyAtRest::Wipe() const {
  if (std::remove(path_.c_str()) != 0 && errno != ENOENT) {
    return base::Unexpected(base::Error::FromErrno(errno, fmt::format("remove {}", path_)));
  }
  return {};
}

}  // namespace z7::crypto
