// File encryption on Windows is EFS with the certificates of the TrustedPeople store; until
// that layer is written every operation fails naming it.
#include <windows.h>
// after windows.h, which it needs
#include <lmcons.h>

#include <iterator>

#include "lib/base/win32.h"
#include "lib/crypto/file_encryption.h"

namespace z7::crypto {
namespace {

base::Error EfsNotYetPorted() {
  return base::NotYetPorted("EFS file encryption",
                            "GetFileAttributesW, AddUsersToEncryptedFile and the TrustedPeople certificate store");
}

}  // namespace

int EncryptionKeyMissingCode() { return ERROR_ACCESS_DENIED; }

base::Result<std::string> CurrentAccountName(const utils::SystemRoot&) {
  wchar_t name[UNLEN + 1] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetUserNameW(name, &size)) return base::Unexpected(base::LastWindowsError("GetUserName"));
  return base::ToUtf8(name);
}

const base::Error& ErrCertNotFound() {
  static const base::Error error("cert not found");
  return error;
}

const base::Error& ErrNoFileEncryptionUsers() {
  static const base::Error error("file encryption users are not supported");
  return error;
}

base::Result<bool> IsEncrypted(const std::string&) { return base::Unexpected(EfsNotYetPorted()); }

base::Result<void> AddCert(const utils::SystemRoot&, const std::string& path, std::string_view account) {
  return base::Unexpected(base::Errorf("add cert of '{}' to '{}' failed ({})", account, path, EfsNotYetPorted()));
}

base::Result<std::vector<std::string>> LookupUserFileEncryptHash(const utils::SystemRoot&, std::string_view) {
  return base::Unexpected(EfsNotYetPorted());
}

base::Result<std::vector<std::string>> EnumCertInfo(const std::string&) { return base::Unexpected(EfsNotYetPorted()); }

}  // namespace z7::crypto
