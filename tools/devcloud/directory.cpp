/*
 * Turns the users of a JSON file into the records devices receive, with an SRP salt and verifier
 * in place of the password, then answers look-ups from them and applies changes. Load hands the
 * text to Parse, which calls MakeRecord for each user over an empty base; Change calls the same
 * function over the stored record, so both paths check fields alike. Uniqueness needs the other
 * records and is therefore checked by the callers. The salt secret is kept in the directory
 * because Change needs it for new passwords.
 */
#include "tools/devcloud/directory.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "lib/base/encoding.h"
#include "lib/base/fd_io.h"
#include "tools/signin/client/password_key.h"

namespace z7::devcloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t kSaltBytes = 16;
// The text goes into the salt as it stands, so even an added space would give new salts and
// verifiers to users who rely on this default.
constexpr std::string_view kDefaultPbkdf2Meta = R"({"iterations":100000})";
// Input keys, not wire keys: srpSalt and srpVerifier are absent, so a finished record cannot be
// fed back as fields.
constexpr std::array kUserKeys = {"id",         "username",  "password", "displayName", "hashType", "hashMeta",
                                  "userStatus", "privilege", "uid",      "gid",         "totpKey",  "version"};
constexpr std::array kStatuses = {"Active", "Disabled", "Staged", "PasswordExpired", "PasswordPending"};
constexpr std::array kPrivileges = {"general", "sudo", "local_admin", "administrator"};

template <size_t N>
bool OneOf(const std::string& value, const std::array<const char*, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

template <size_t N>
std::string Listed(const std::array<const char*, N>& words) {
  return fmt::format("{}", fmt::join(words, ", "));
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The unsigned char matters: std::tolower is undefined for a negative char, which a byte from
  // 0x80 up can be.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

bool ValidUsername(const std::string& name) {
  // One first character plus up to 31 more makes 1 to 32. The first may not be '.' or '-', so
  // "-bob" is refused and "b-ob" passes.
  static const std::regex pattern("[A-Za-z0-9_][A-Za-z0-9_.-]{0,31}");
  return std::regex_match(name, pattern);
}

base::Result<void> CheckPassword(const json& value) {
  if (!value.is_string()) return base::Unexpected(base::Error("\"password\" must be a string"));
  const auto& password = value.get_ref<const std::string&>();
  if (password.empty()) return base::Unexpected(base::Error("\"password\" is empty"));
  // Counts bytes, not characters: an accented letter of two UTF-8 bytes counts twice.
  if (password.size() > kMaxPasswordBytes) {
    return base::Unexpected(base::Errorf("\"password\" is longer than {} bytes", kMaxPasswordBytes));
  }
  if (std::any_of(password.begin(), password.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return base::Unexpected(base::Error("\"password\" holds a control character"));
  }
  return {};
}

// The salt of a password: HMAC-SHA-256 under the directory's salt secret over the user, the
// scheme and the password, so that the same password keeps its verifier when the cloud starts
// again and a new one gets a new salt. The first byte is never zero, so that the hexadecimal
// form read back as a number gives the same bytes.
base::Result<std::array<std::uint8_t, kSaltBytes>> SaltFor(std::span<const std::uint8_t> secret, const std::string& id,
                                                           const std::string& hash_type, const std::string& hash_meta,
                                                           const std::string& password) {
  // The zero byte between the parts marks where each ends, so that "ab" and "c" give another
  // message than "a" and "bc". The user name is not part of it, so renaming a user in the file
  // keeps the salt.
  std::string message = id;
  for (const std::string* part : {&hash_type, &hash_meta, &password}) {
    message.push_back('\0');
    message += *part;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size) == nullptr) {
    // The message holds the password in the clear, so it is wiped on this path as well as on
    // success.
    OPENSSL_cleanse(message.data(), message.size());
    return base::Unexpected(base::Error("HMAC-SHA-256 failed"));
  }
  OPENSSL_cleanse(message.data(), message.size());
  std::array<std::uint8_t, kSaltBytes> salt{};
  // Takes the first 16 of the 32 MAC bytes, then sets the top bit: 0x05 becomes 0x85 and 0x00
  // becomes 0x80.
  std::copy_n(mac.begin(), salt.size(), salt.begin());
  salt[0] |= 0x80;
  return salt;
}

// Merges `fields` over `base` (the stored record, or an empty object for a new user), checks
// every field and returns the record in wire order.
base::Result<ordered_json> MakeRecord(const json& fields, const ordered_json& base,
                                      std::span<const std::uint8_t> secret) {
  if (!fields.is_object()) return base::Unexpected(base::Errorf("is JSON {}, not an object", fields.type_name()));
  for (const auto& [key, value] : fields.items()) {
    if (!OneOf(key, kUserKeys)) return base::Unexpected(base::Errorf("unknown key \"{}\"", key));
  }
  // The order is the given field, then the stored value, then the fallback; the fallback thus
  // serves new users. A JSON null counts as given and is refused as not a string.
  auto text = [&](const char* key, const std::string& fallback) -> base::Result<std::string> {
    if (!fields.contains(key)) return base.contains(key) ? base.at(key).get<std::string>() : fallback;
    if (!fields.at(key).is_string()) return base::Unexpected(base::Errorf("\"{}\" must be a string", key));
    return fields.at(key).get<std::string>();
  };
  auto integer = [&](const char* key, std::int64_t fallback) -> base::Result<std::int64_t> {
    if (!fields.contains(key)) return base.contains(key) ? base.at(key).get<std::int64_t>() : fallback;
    if (!fields.at(key).is_number_integer()) return base::Unexpected(base::Errorf("\"{}\" must be an integer", key));
    return fields.at(key).get<std::int64_t>();
  };

  auto id = text("id", "");
  auto username = text("username", "");
  if (!id) return base::Unexpected(id.error());
  if (!username) return base::Unexpected(username.error());
  if (id->empty()) return base::Unexpected(base::Error("\"id\" is missing or empty"));
  if (!ValidUsername(*username)) {
    return base::Unexpected(
        base::Errorf("\"username\" '{}' is not 1 to 32 letters, digits, '_', '.' or '-'", *username));
  }
  // A new user's display name defaults to the user name. A later rename leaves the stored display
  // name alone, even if it came from this default.
  auto display_name = text("displayName", *username);
  auto hash_type = text("hashType", std::string(signin::kHashPbkdf2Sha256));
  if (!display_name) return base::Unexpected(display_name.error());
  if (!hash_type) return base::Unexpected(hash_type.error());
  const bool pbkdf2 = *hash_type == signin::kHashPbkdf2Sha256;
  // A stored hashMeta wins over this default, so a change of hashType that does not name hashMeta
  // keeps the old one.
  auto hash_meta = text("hashMeta", pbkdf2 ? std::string(kDefaultPbkdf2Meta) : std::string());
  auto status = text("userStatus", "Active");
  auto privilege = text("privilege", "general");
  auto totp = text("totpKey", "");
  for (const auto* field : {&hash_meta, &status, &privilege, &totp}) {
    if (!*field) return base::Unexpected(field->error());
  }
  if (!OneOf(*status, kStatuses)) {
    return base::Unexpected(base::Errorf("\"userStatus\" '{}' is none of {}", *status, Listed(kStatuses)));
  }
  if (!OneOf(*privilege, kPrivileges)) {
    return base::Unexpected(base::Errorf("\"privilege\" '{}' is none of {}", *privilege, Listed(kPrivileges)));
  }
  auto uid = integer("uid", 0);
  auto gid = integer("gid", 0);
  // A change raises the stored version unless it names one.
  auto version = fields.contains("version") || !base.contains("version")
                     ? integer("version", 1)
                     : base::Result<std::int64_t>(base.at("version").get<std::int64_t>() + 1);
  for (const auto* field : {&uid, &gid, &version}) {
    if (!*field) return base::Unexpected(field->error());
  }
  // With no version named, a new user gets 1 and a stored 7 becomes 8. A named version has just to
  // be positive; it may be lower than the stored one.
  if (*version < 1) return base::Unexpected(base::Errorf("\"version\" {} is not positive", *version));

  std::string salt_hex;
  std::string verifier_hex;
  if (fields.contains("password")) {
    if (auto checked = CheckPassword(fields.at("password")); !checked) return base::Unexpected(checked.error());
    // The merged fields are used, so a new password alone is hashed under the stored scheme and
    // settings.
    auto salt = SaltFor(secret, *id, *hash_type, *hash_meta, fields.at("password").get<std::string>());
    if (!salt) return base::Unexpected(salt.error());
    // hashType has no list of its own here; an unknown one is refused by this call.
    auto verifier = signin::MakeVerifierHex(*hash_type, *hash_meta, *salt, fields.at("password").get<std::string>());
    if (!verifier)
      return base::Unexpected(base::Errorf("no verifier for hashType '{}' ({})", *hash_type, verifier.error()));
    salt_hex = base::HexEncode(*salt);
    verifier_hex = std::move(*verifier);
  } else if (base.contains("srpVerifier") && !fields.contains("hashType") && !fields.contains("hashMeta")) {
    // Without a password the old pair is carried over, which holds just as long as the scheme is
    // the same. Naming hashType or hashMeta demands the password, even with the value already
    // stored.
    salt_hex = base.at("srpSalt").get<std::string>();
    verifier_hex = base.at("srpVerifier").get<std::string>();
  } else {
    return base::Unexpected(base::Error(base.contains("srpVerifier")
                                            ? "a new \"hashType\" or \"hashMeta\" needs the \"password\""
                                            : "\"password\" is missing"));
  }

  // ordered_json keeps insertion order, so this list is the wire order. The password itself is not
  // copied in.
  return ordered_json{{"id", *id},
                      {"username", *username},
                      {"displayName", *display_name},
                      {"hashType", *hash_type},
                      {"hashMeta", *hash_meta},
                      {"srpVerifier", verifier_hex},
                      {"srpSalt", salt_hex},
                      {"userStatus", *status},
                      {"uid", *uid},
                      {"gid", *gid},
                      {"totpKey", *totp},
                      {"privilege", *privilege},
                      {"version", *version}};
}

std::string NameOf(const json& user) {
  // Called for a user that has just failed, which may be of any JSON type, hence the checks. The
  // text starts with a space so that it fits behind the index, as in users[1] ("bob").
  if (user.is_object() && user.contains("username") && user.at("username").is_string()) {
    return fmt::format(" (\"{}\")", user.at("username").get<std::string>());
  }
  return "";
}

}  // namespace

base::Result<Directory> Directory::Load(const std::string& path, std::span<const std::uint8_t> salt_secret) {
  auto text = base::ReadWholeFile(path);
  if (!text) return base::Unexpected(base::Errorf("cannot read the directory file {} ({})", path, text.error()));
  return Parse(*text, path, salt_secret);
}

base::Result<Directory> Directory::Parse(std::string_view json_text, std::string_view origin,
                                         std::span<const std::uint8_t> salt_secret) {
  auto fail = [&](const std::string& what) { return base::Unexpected(base::Errorf("directory {}: {}", origin, what)); };
  const json file = json::parse(json_text, nullptr, false);
  if (file.is_discarded()) return fail("not valid JSON");
  if (!file.is_object()) return fail("not a JSON object");
  for (const auto& [key, value] : file.items()) {
    if (key != "tenant" && key != "users") return fail(fmt::format("unknown key \"{}\"", key));
  }
  if (!file.contains("tenant") || !file.at("tenant").is_string()) return fail("\"tenant\" must be a string");
  if (!file.contains("users") || !file.at("users").is_array()) return fail("\"users\" must be an array");

  Directory directory;
  directory.salt_secret_.assign(salt_secret.begin(), salt_secret.end());
  directory.tenant_ = file.at("tenant").get<std::string>();
  std::set<std::string> ids;
  std::set<std::string> names;
  const auto& users = file.at("users");
  for (size_t i = 0; i < users.size(); ++i) {
    auto record = MakeRecord(users[i], ordered_json::object(), salt_secret);
    if (!record) return fail(fmt::format("users[{}]{}: {}", i, NameOf(users[i]), record.error().message()));
    const auto id = (*record)["id"].get<std::string>();
    const auto name = (*record)["username"].get<std::string>();
    // Identifiers are compared exactly, so "u-1" and "U-1" are two users.
    if (!ids.insert(id).second) return fail(fmt::format("users[{}]: the id '{}' is used twice", i, id));
    // Names are folded because Answer and Change look them up without case; two that differ in
    // case alone would leave the second unreachable by name.
    if (!names.insert(Lower(name)).second) {
      return fail(
          fmt::format("users[{}]: the user name '{}' is used twice (names are compared without case)", i, name));
    }
    directory.records_.push_back(std::move(*record));
  }
  return directory;
}

base::Result<nlohmann::ordered_json> Directory::Answer(const json& request, bool allowed) const {
  if (!request.is_object() || !request.contains("users") || !request.at("users").is_array() ||
      !request.contains("idType") || !request.at("idType").is_string()) {
    return base::Unexpected(base::Error("a user request needs \"users\" (array) and \"idType\" (string)"));
  }
  const auto id_type = request.at("idType").get<std::string>();
  if (id_type != "ID" && id_type != "Username") {
    return base::Unexpected(base::Errorf("idType '{}' is neither ID nor Username", id_type));
  }
  // The lists are set to arrays explicitly so that an empty one is sent as [] and not null.
  ordered_json reply{
      {"notFound", json::array()}, {"forbidden", json::array()}, {"users", json::array()}, {"idType", id_type}};
  // One malformed entry fails the whole request, and the reply built so far is dropped. An
  // identifier asked for twice is answered twice.
  for (const auto& entry : request.at("users")) {
    if (!entry.is_object() || !entry.contains("id") || !entry.at("id").is_string()) {
      return base::Unexpected(base::Error("every requested user needs an \"id\" string"));
    }
    const auto wanted = entry.at("id").get<std::string>();
    const auto found = std::find_if(records_.begin(), records_.end(), [&](const ordered_json& record) {
      return id_type == "ID" ? record["id"] == wanted : Lower(record["username"].get<std::string>()) == Lower(wanted);
    });
    // Tested before `allowed`, so an unknown user is notFound even when the request is not
    // allowed.
    if (found == records_.end()) {
      reply["notFound"].push_back(wanted);
    } else if (!allowed) {
      reply["forbidden"].push_back(wanted);
    } else {
      reply["users"].push_back(*found);
    }
  }
  return reply;
}

base::Result<nlohmann::ordered_json> Directory::Change(std::string_view username, const json& fields) {
  const auto found = std::find_if(records_.begin(), records_.end(), [&](const ordered_json& record) {
    return Lower(record["username"].get<std::string>()) == Lower(username);
  });
  if (found == records_.end()) return base::Unexpected(base::Errorf("the directory has no user named '{}'", username));
  // Refused even when the value equals the stored one. Fields that are not an object pass on to
  // MakeRecord, which reports them.
  if (fields.is_object() && fields.contains("id"))
    return base::Unexpected(base::Error("a user's \"id\" cannot change"));
  // Builds a separate record, so an error here or in the name check leaves the stored one
  // untouched.
  auto changed = MakeRecord(fields, *found, salt_secret_);
  if (!changed) return base::Unexpected(base::Errorf("user '{}': {}", username, changed.error()));
  const auto new_name = Lower((*changed)["username"].get<std::string>());
  for (const auto& other : records_) {
    // Skips the user itself by address, so "alice" may become "Alice".
    if (&other != &*found && Lower(other["username"].get<std::string>()) == new_name) {
      return base::Unexpected(
          base::Errorf("the user name '{}' is already used", (*changed)["username"].get<std::string>()));
    }
  }
  *found = std::move(*changed);
  return *found;
}

}  // namespace z7::devcloud
