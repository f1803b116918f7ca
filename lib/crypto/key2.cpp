#include "lib/crypto/key2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "lib/crypto/log.h"
#include "lib/utils/config_manager.h"
#include "lib/utils/files.h"

namespace z7::crypto {
namespace {

// Built-in defaults of the derivation texts; installations may set their own.
constexpr std::string_view kDefaultPrefix = "VelmoranZ7IdentityAgent-";
constexpr std::string_view kDefaultSuffix = "-31415926";
constexpr size_t kPrefixLength = 24;
constexpr size_t kSaltSize = 32;

bool IsPrefix(std::string_view text) {
  // The length is tested first, which keeps back() and end() - 1 valid on empty text. The default
  // passes: 23 letters and digits, then the hyphen.
  return text.size() == kPrefixLength && text.back() == '-' &&
         std::all_of(text.begin(), text.end() - 1, [](unsigned char c) { return std::isalnum(c) != 0; });
}

bool IsSuffix(std::string_view text) {
  // Nine characters in all, so text with a trailing newline after the eight digits has ten and is
  // refused.
  return text.size() == 9 && text.front() == '-' &&
         std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The setting's value, or the default when the setting does not exist. The value itself is
// key material and never appears in an error.
base::Result<std::string> DerivationSetting(utils::ConfigManager& settings, const std::string& key,
                                            std::string_view default_value, bool (*well_formed)(std::string_view),
                                            std::string_view form) {
  auto value = settings.GetConfig(key);
  if (!value) {
    // Only a missing setting selects the default. Other read failures are returned, because going
    // on with the default could derive a different key from the one in use.
    if (value.error().Is(std::errc::no_such_file_or_directory)) return std::string(default_value);
    return base::Unexpected(base::Errorf("unable to read setting {} ({})", key, value.error()));
  }
  if (!well_formed(*value)) {
    return base::Unexpected(base::Error(fmt::format("setting {} is malformed: it must be {}", key, form)));
  }
  return value;
}

// Hashes the parts in order with no separators, so the result equals the digest of their
// concatenation. After a failure ok skips the remaining steps, and freeing a null context does
// nothing.
base::Result<Bytes> Digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)), 0);
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (ByteView part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), nullptr) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return base::Unexpected(base::Error(fmt::format("{} digest failed", EVP_MD_get0_name(md))));
  return digest;
}

base::Result<Bytes> DecodeBase64Field(const nlohmann::json& j, const char* key) {
  // An absent or null field reads as empty; a value of another type than string makes get() throw,
  // which fails the load.
  if (!j.contains(key) || j.at(key).is_null()) return Bytes{};
  auto decoded = base::Base64Decode(j.at(key).get<std::string>());
  if (!decoded) return base::Unexpected(decoded.error());
  return Bytes(decoded->begin(), decoded->end());
}

}  // namespace

base::Result<DerivationTexts> LoadDerivationTexts(utils::ConfigManager& settings) {
  auto prefix = DerivationSetting(settings, "key2_prefix", kDefaultPrefix, IsPrefix,
                                  "24 characters, letters and digits ending with a hyphen");
  if (!prefix) return base::Unexpected(prefix.error());
  auto suffix =
      DerivationSetting(settings, "key2_suffix", kDefaultSuffix, IsSuffix, "a hyphen followed by eight digits");
  if (!suffix) return base::Unexpected(suffix.error());
  return DerivationTexts{std::move(*prefix), std::move(*suffix)};
}

void from_json(const nlohmann::json& j, Key2Info& info) {
  if (!j.is_object())
    throw std::invalid_argument(std::string("k2 record is JSON ") + j.type_name() + ", not an object");
  // Filled on the side, so a throw below leaves info unchanged. Without a version it stays 0,
  // which GetKey2() treats like version 1.
  Key2Info read;
  if (j.contains("version") && !j.at("version").is_null()) j.at("version").get_to(read.Version);
  auto salt = DecodeBase64Field(j, "s");
  auto body = DecodeBase64Field(j, "b");
  if (!salt) throw std::invalid_argument("k2 field s: " + salt.error().message());
  if (!body) throw std::invalid_argument("k2 field b: " + body.error().message());
  read.Salt = std::move(*salt);
  read.Body = std::move(*body);
  info = std::move(read);
}

base::Result<void> Key2Info::LoadFromFile(const std::string& path) { return utils::ReadFileToStruct(path, *this); }

base::Result<void> Key2Info::SaveToFile(const std::string& path) const {
  nlohmann::ordered_json out;
  out["version"] = Version;
  if (!Salt.empty()) out["s"] = base::Base64Encode(Salt);
  if (!Body.empty()) out["b"] = base::Base64Encode(Body);
  return utils::WriteFile(path, out.dump(), utils::kWriteWholeFile, 0600);
}

base::Result<void> Key2Manager::Init() {
  struct stat info {};
  // Just ENOENT counts as no record. When stat fails otherwise, loading is tried and its result
  // returned, so an existing but unreachable record is not replaced by a new key.
  if (::stat(key2Path_.c_str(), &info) == 0 || errno != ENOENT) return LoadFromFile();

  info_ = Key2Info{};
  info_.Version = 2;
  if (auto hardware = systemMgr_.HwIdInfo(); !hardware) {
    Log().Error("HwIdInfo failed, {}", hardware.error());
    return genFallbackKey2();
  }
  info_.Salt.assign(kSaltSize, 0);
  if (RAND_bytes(info_.Salt.data(), static_cast<int>(kSaltSize)) != 1) {
    info_.Salt.clear();
    Log().Error("fallback to random gen key2, {}", base::Error("the random source failed"));
    return genFallbackKey2();
  }
  return {};
}

// Makes the body out of a random UUID instead of the volume identity, so the 32-byte result cannot
// be derived again from the machine and has to be kept whole.
base::Result<void> Key2Manager::genFallbackKey2() {
  std::uint8_t uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) return base::Unexpected(base::Error("unable to make a random UUID"));
  // Keeps the low four bits and sets the high four to 4: 0xAB becomes 0x4B.
  uuid[6] = (uuid[6] & 0x0F) | 0x40;  // version 4
  // Keeps the low six bits, so 0xFF becomes 0xBF.
  uuid[8] = (uuid[8] & 0x3F) | 0x80;  // RFC 4122 variant
  const std::string hex = base::HexEncode(uuid);
  const std::string text = fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                                       hex.substr(16, 4), hex.substr(20));
  auto texts = LoadDerivationTexts(settings_);
  if (!texts) return base::Unexpected(texts.error());
  auto body = Digest(EVP_sha256(), {AsBytes(texts->prefix), AsBytes(text), AsBytes(texts->suffix)});
  if (!body) return base::Unexpected(body.error());
  info_.Body = std::move(*body);
  return {};
}

base::Result<Bytes> Key2Manager::GetKey2() const {
  // A stored body wins over any version and salt.
  if (!info_.Body.empty()) return info_.Body;
  return info_.Version > 1 ? getKey2V2() : getKey2V1();
}

// key2 := digest(prefix ‖ volume identity ‖ salt ‖ suffix); version 1 has no salt.
base::Result<Bytes> Key2Manager::DeriveKey2(const EVP_MD* digest, ByteView salt) const {
  auto volume = systemMgr_.GetSystemVolumeUuid();
  if (!volume) {
    Log().Error("GetSystemVolumeUuid failed, {}", volume.error());
    return base::Unexpected(volume.error());
  }
  auto texts = LoadDerivationTexts(settings_);
  if (!texts) return base::Unexpected(texts.error());
  // Order and texts are part of the key: changing either makes files sealed earlier impossible to
  // open.
  return Digest(digest, {AsBytes(texts->prefix), AsBytes(*volume), salt, AsBytes(texts->suffix)});
}

// MD5 gives a 16-byte key and SHA-256 below a 32-byte one; records of version 1 or lower depend on
// the former.
base::Result<Bytes> Key2Manager::getKey2V1() const { return DeriveKey2(EVP_md5(), {}); }
base::Result<Bytes> Key2Manager::getKey2V2() const { return DeriveKey2(EVP_sha256(), info_.Salt); }

base::Result<std::string> Key2Manager::GetPrivateKey() const {
  auto sealed = base::ReadWholeFile(privateKeyPath_);
  if (!sealed) return base::Unexpected(sealed.error());
  auto key2 = GetKey2();
  if (!key2) return base::Unexpected(key2.error());
  auto plaintext = Decrypt(AsBytes(*sealed), *key2);
  // Wiped before the result is checked, so the failure path clears key2 too.
  OPENSSL_cleanse(key2->data(), key2->size());
  if (!plaintext) return base::Unexpected(plaintext.error());
  std::string text(plaintext->begin(), plaintext->end());
  OPENSSL_cleanse(plaintext->data(), plaintext->size());
  return text;
}

base::Result<void> Key2Manager::SetPrivateKey(std::string_view text) const {
  auto key2 = GetKey2();
  if (!key2) return base::Unexpected(key2.error());
  auto sealed = SealPrivateKeyFile(privateKeyPath_, text, *key2);
  OPENSSL_cleanse(key2->data(), key2->size());
  return sealed;
}

base::Result<void> SealPrivateKeyFile(const std::string& path, std::string_view text, ByteView key2) {
  // Encrypting comes first, so a failure here leaves an existing file as it was.
  auto sealed = Encrypt(AsBytes(text), key2);
  if (!sealed) return base::Unexpected(sealed.error());
  const std::string_view bytes(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  return utils::WriteFile(path, bytes, utils::kWriteWholeFile, 0600);
}

Key2Manager Key2Manager::InDataFolder(utils::ConfigManager& settings, const utils::DataFolder& folder) {
  return Key2Manager(DefaultSystemIdentity(folder.root()), settings, folder.Path(kPrivateKeyFile),
                     folder.Path(kKey2File));
}

}  // namespace z7::crypto
