// The verifier store's file as other SQLCipher 4 readers see it, checked with OpenSSL alone:
// PBKDF2-HMAC-SHA512 (256000 iterations) over the key text and the file's salt gives the page
// key; page 1 after the salt is AES-256-CBC with the IV kept in the page's reserved tail.
#include <openssl/evp.h>

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/crypto/aes_gcm.h"
#include "lib/db/verifier_db.h"
#include "lib/logger/logger.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::db {
namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kSaltSize = 16;
constexpr size_t kIvSize = 16;
constexpr size_t kReserve = kIvSize + 64;  // IV and HMAC-SHA512

TEST(VerifierFileFormatTest, FirstPageOpensWithSqlCipherFourDefaults) {
  testing::TempRoot root;
  root.MakeDataFolder();
  std::filesystem::create_directories(root.DataPath("data"));
  root.Write("etc/passwd", z7::testing::kServiceAccountPasswdLine);
  logger::ResetLogPathAndLogLevel(root.DataPath("log/service.log"), root.DataPath("component.debug"));

  const std::string random_key(32, '\x5c');
  std::string secret = random_key;
  crypto::Protector holder;
  ASSERT_OK(holder.Set(secret));
  {
    utils::ConfigManager settings{testing::DataFolderOf(root)};
    verifierDb store(settings, testing::DataFolderOf(root));
    ASSERT_OK(store.Init(holder));
    const std::array users = {user::UserCtx{"u1", "alice", "Alice", "", "", "0a", "0b", "Active", 1, 1, "", "", 1}};
    ASSERT_OK(store.Insert(users));
  }

  const std::string file = testing::ReadFile(root.DataPath("data/verifier.db"));
  ASSERT_GE(file.size(), kPageSize);
  EXPECT_NE(file.substr(0, 15), "SQLite format 3");
  const auto* page = reinterpret_cast<const unsigned char*>(file.data());

  // The key text is the lower-case hexadecimal of the random key, taken as a passphrase.
  const std::string key_text = base::HexEncode(crypto::AsBytes(random_key));
  unsigned char key[32];
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(key_text.data(), static_cast<int>(key_text.size()), page, kSaltSize, 256000, EVP_sha512(),
                              sizeof key, key),
            1);

  const size_t body = kPageSize - kSaltSize - kReserve;
  std::array<unsigned char, kPageSize> plain{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0, final_written = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, page + kPageSize - kReserve), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &written, page + kSaltSize, static_cast<int>(body)), 1);
  ASSERT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + written, &final_written), 1);
  EVP_CIPHER_CTX_free(ctx);

  // Bytes 16.. of the SQLite header: page size 4096, format versions 1 and 1, the reserved
  // space per page, and the fixed payload fractions 64, 32, 32.
  EXPECT_EQ(plain[0], 0x10);
  EXPECT_EQ(plain[1], 0x00);
  EXPECT_EQ(plain[2], 1);
  EXPECT_EQ(plain[3], 1);
  EXPECT_EQ(plain[4], kReserve);
  EXPECT_EQ(plain[5], 64);
  EXPECT_EQ(plain[6], 32);
  EXPECT_EQ(plain[7], 32);
}

}  // namespace
}  // namespace z7::db
