// File encryption by the file system, and the file-encryption certificates of local accounts
// that let a further account open an encrypted file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/utils/system_root.h"

namespace z7::crypto {

// The account has no file-encryption certificate in the machine's store.
const base::Error& ErrCertNotFound();
// The file system keeps no list of the users who may decrypt a file (fscrypt keys belong to
// a folder, not to users), so such users can be neither added nor listed. Carries
// EOPNOTSUPP.
const base::Error& ErrNoFileEncryptionUsers();

// The system error of an open that failed because the file's encryption key is not at hand:
// ENOKEY on Linux (fscrypt), ERROR_ACCESS_DENIED on Windows (EFS).
int EncryptionKeyMissingCode();

// The name of the account this process runs under, as the system under `root` names it.
base::Result<std::string> CurrentAccountName(const utils::SystemRoot& root);

// True when the file system encrypts the file (fscrypt on Linux). A file system that keeps no
// such attribute counts as not encrypting; other failures of the query are returned.
base::Result<bool> IsEncrypted(const std::string& path);

// Adds the account's file-encryption certificate to the encrypted file as one more user who
// can decrypt it. Fails with "unable to open cert store (…)", "unable to find cert for
// '<account>' (…)" (wrapping "cert not found" when the store has none), or "add cert
// failed(<code>, …)"; on Linux the last always, wrapping ErrNoFileEncryptionUsers.
// The account and its certificate are those of the system under `root`.
base::Result<void> AddCert(const utils::SystemRoot& root, const std::string& path, std::string_view account);

// The SHA-1 digests of the file-encryption certificates of the account of the system under
// `root`, as 40 lower-case hexadecimal digits each, in store order.
base::Result<std::vector<std::string>> LookupUserFileEncryptHash(const utils::SystemRoot& root,
                                                                 std::string_view account);

// The users who can decrypt the file, each as "<account> (<certificate hash>)" or the hash
// alone. On Linux there are no such users: it fails wrapping ErrNoFileEncryptionUsers.
base::Result<std::vector<std::string>> EnumCertInfo(const std::string& path);

}  // namespace z7::crypto
