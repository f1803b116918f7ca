#include "lib/service/efs_report.h"

#include "lib/crypto/file_encryption.h"
#include "lib/db/statement.h"
#include "lib/db/verifier_db.h"
#include "lib/service/log.h"

namespace z7::service {
namespace {

// The error with its kind and fields, causes included.
std::string Detailed(const base::Error& error) {
  std::string text = fmt::format("base.Error{{message:\"{}\"", error.message());
  if (error.cause() == nullptr && error.code()) text += fmt::format(", code:{}", error.code().value());
  if (error.cause() != nullptr) text += ", cause:" + Detailed(*error.cause());
  return text + "}";
}

std::string SystemErrorText(std::error_code code) { return code ? code.message() : "none"; }

// The account part of a name that may carry a domain ("DOMAIN\\user").
std::string AccountPart(const std::string& name) {
  const size_t slash = name.find('\\');
  if (slash == std::string::npos) return name;
  return name.substr(slash + 1, name.find('\\', slash + 1) - slash - 1);
}

}  // namespace

void reportEFSInfo(const base::Error& open_error, const utils::SystemRoot& root, const std::string& store_path) {
  if (!open_error.Is(db::ErrSqlite())) {
    Log().Info("InitWithPath ({})", Detailed(open_error));
    return;
  }
  if (open_error.code().value() != crypto::EncryptionKeyMissingCode()) {
    Log().Info("InitWithPath ({}, SystemErrno={})", open_error, SystemErrorText(open_error.code()));
    return;
  }
  auto users = crypto::EnumCertInfo(store_path);
  if (!users) {
    Log().Info("EnumCertInfo {} {}", users.error(), SystemErrorText(users.error().code()));
    // The file system keeps no users of a file here; the account's own certificates still
    // tell an operator whether it could have been one.
    if (!users.error().Is(crypto::ErrNoFileEncryptionUsers())) return;
  } else {
    for (const std::string& user : *users) Log().Info("EnumCertInfo {}", user);
  }

  auto current = crypto::CurrentAccountName(root);
  if (!current) {
    Log().Info("Current user unknown: {}", current.error());
    return;
  }
  auto hashes = crypto::LookupUserFileEncryptHash(root, AccountPart(*current));
  if (!hashes) {
    Log().Info("Current user: {} ({})", *current, hashes.error());
    return;
  }
  if (hashes->empty()) Log().Info("Current user: {} (no hash found)", *current);
  for (const std::string& hash : *hashes) Log().Info("Current user: {} ({})", *current, hash);
}

}  // namespace z7::service
