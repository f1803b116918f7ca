/*
 * Exercises the in-memory master key: opening it from Base64 text, using it to unseal a secret,
 * and replacing it while another thread reads. Seal plays the cloud's part, and k2 holds a key2
 * the tests know, so that what Decrypt should yield is known too. Some tests also read the service
 * log, since a failure to protect the key's page is reported there and not in the result.
 */
#include "lib/crypto/master_key.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include <atomic>
#include <thread>

#include "lib/base/encoding.h"
#include "lib/crypto/key2.h"
#include "lib/logger/logger.h"
#include "lib/utils/config_manager.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::crypto {
namespace {

// key2 stored whole in k2, as an enrolled device has it.
const Bytes kKey2(32, 0x2A);

class MasterKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    root_.WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(kKey2) + "\"}");
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    ASSERT_OK(key2_.Init());
  }
  // Gives the raw sealed bytes in a string. Callers add Base64 for Decrypt, which expects text,
  // and pass the bytes as they are to Open.
  static std::string Seal(std::string_view plaintext, const Bytes& key) {
    const Bytes sealed = Encrypt(AsBytes(plaintext), key).value();
    return std::string(sealed.begin(), sealed.end());
  }
  testing::TempRoot root_;
  utils::ConfigManager settings_{testing::DataFolderOf(root_)};
  Key2Manager key2_{DefaultSystemIdentity(testing::SystemRootOf(root_)), settings_, root_.DataPath(kPrivateKeyFile),
                    root_.DataPath(kKey2File)};
  // at_rest_ refers to settings_ and key2_, and master_key_ refers to key2_ and at_rest_, so the
  // order of these members must stay.
  MasterKeyAtRest at_rest_{settings_, testing::SystemRootOf(root_), key2_, root_.DataPath(kSealedMasterKeyFile)};
  MasterKeyHolder master_key_{key2_, at_rest_};
};

TEST_F(MasterKeyTest, MasterKeyOpensTheDeviceRandomKey) {
  const std::string master(32, 'M');
  ASSERT_OK(master_key_.Decrypt(base::Base64Encode(Seal(master, kKey2))));
  ASSERT_TRUE(master_key_.Has());

  const std::string sealed_random = Seal("device random key", Bytes(master.begin(), master.end()));
  auto holder = master_key_.Open(AsBytes(sealed_random));
  ASSERT_OK(holder);
  EXPECT_EQ((*holder)->NewString().value(), "device random key");
  // With a key held, Open must be able to put the page back to rest; a failure would appear in the
  // log alone.
  EXPECT_EQ(testing::ReadFile(root_.DataPath("log/service.log")).find("Failed to protect master"), std::string::npos);
}

TEST_F(MasterKeyTest, BadMasterKeyTextsLeaveTheHeldKeyAlone) {
  const std::string master(16, 'm');
  ASSERT_OK(master_key_.Decrypt(base::Base64Encode(Seal(master, kKey2))));
  struct Case {
    const char* what;
    std::string text;
    std::string error_start;
  };
  const Case cases[] = {
      {"not Base64", "%%%", "illegal base64 data at input byte 0"},
      {"sealed under another key", base::Base64Encode(Seal(std::string(32, 'x'), Bytes(32, 1))), "failed to decrypt ("},
      {"too short", base::Base64Encode(std::string(10, 'x')), "failed to decrypt ("},
  };
  for (const Case& c : cases) {
    const auto result = master_key_.Decrypt(c.text);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_TRUE(result.error().message().starts_with(c.error_start)) << c.what << ": " << result.error().message();
    // Compared after each row against the 16-byte key set at the start, so a bad text that cleared
    // or replaced it would be caught at that row.
    EXPECT_EQ(std::string(master_key_.key().raw().begin(), master_key_.key().raw().end()), master) << c.what;
  }

  // A master key of a length AES does not take is held, and then refuses to open anything.
  ASSERT_OK(master_key_.Decrypt(base::Base64Encode(Seal(std::string(20, 'k'), kKey2))));
  // A 20-byte key is none of the 16, 24 or 32 bytes that AES takes. The error speaks of the cipher
  // and not of decryption, so it is the key that was refused.
  const auto opened = master_key_.Open(AsBytes(Seal("x", Bytes(16, 0))));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("failed to new cipher ("));
}

TEST_F(MasterKeyTest, WithoutAMasterKeyNothingOpensAndTheFailureIsLogged) {
  const auto opened = master_key_.Open(AsBytes(Seal("x", Bytes(16, 0))));
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("failed to new cipher (")) << opened.error().message();
  // An empty holder has no page to protect, so denyAccess fails as well and Open logs it besides
  // returning the cipher error.
  EXPECT_NE(testing::ReadFile(root_.DataPath("log/service.log")).find("level=error msg=\"Failed to protect master\""),
            std::string::npos);
}

// Run under ThreadSanitizer: the emptiness test and a replacement of the key never race.
TEST_F(MasterKeyTest, EmptinessIsReadUnderTheLockOfTheReplacement) {
  EXPECT_FALSE(master_key_.Has());
  const std::string sealed = base::Base64Encode(Seal(std::string(32, 'm'), kKey2));
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done.load()) (void)master_key_.Has();
  });
  // A failure is remembered and ends the loop; an ASSERT here would return while the reader still
  // runs, and destroying a joinable std::thread ends the program.
  bool replaced = true;
  for (int i = 0; i < 200 && replaced; ++i) replaced = master_key_.Decrypt(sealed).has_value();
  // Must come before the join, since the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(master_key_.Has());
}

}  // namespace
}  // namespace z7::crypto
