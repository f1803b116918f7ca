#include "lib/crypto/key2.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/logger/logger.h"
#include "lib/utils/config_manager.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::crypto {
namespace {

constexpr std::string_view kVolume = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

Bytes Hash(const EVP_MD* md, std::string_view text) {
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  EVP_Digest(text.data(), text.size(), digest.data(), nullptr, md, nullptr);
  return digest;
}

class Key2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.MakeDataFolder();
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
  }
  // The flags are captured by value because the lambdas outlive this call inside the returned
  // manager.
  Key2Manager Manager(bool volume_ok = true, bool hardware_ok = true) {
    SystemIdentitySource source{
        [volume_ok]() -> base::Result<std::string> {
          if (!volume_ok) return base::Unexpected(base::Error("no root filesystem in mountinfo"));
          return std::string(kVolume);
        },
        [hardware_ok]() -> base::Result<void> {
          if (!hardware_ok) return base::Unexpected(base::Error("open smbios_entry_point: No such file or directory"));
          return {};
        }};
    // The manager keeps a reference to settings_, so it must not outlive the fixture.
    return Key2Manager(source, settings_, root_.DataPath("private.key"), root_.DataPath("k2"));
  }
  std::string Log() const { return testing::ReadFile(root_.DataPath("log/service.log")); }
  testing::TempRoot root_;
  // Where the managers read the derivation texts.
  utils::ConfigManager settings_{testing::DataFolderOf(root_)};
};

TEST_F(Key2Test, WithoutARecordInitMakesAVersionTwoSaltInMemoryOnly) {
  Key2Manager manager = Manager();
  ASSERT_OK(manager.Init());
  EXPECT_EQ(manager.info().Version, 2);
  EXPECT_EQ(manager.info().Salt.size(), 32u);
  EXPECT_TRUE(manager.info().Body.empty());
  const std::string salt(manager.info().Salt.begin(), manager.info().Salt.end());
  EXPECT_EQ(manager.GetKey2().value(),
            Hash(EVP_sha256(), "VelmoranZ7IdentityAgent-" + std::string(kVolume) + salt + "-31415926"));
  EXPECT_FALSE(testing::Exists(root_.DataPath("k2")));
}

TEST_F(Key2Test, StoredRecordDecidesTheKey) {
  const std::string salt(32, 's');
  const std::string body(24, 'b');
  struct Case {
    std::string record;
    Bytes key;
  };
  const Case cases[] = {
      {R"({"version":1})", Hash(EVP_md5(), "VelmoranZ7IdentityAgent-" + std::string(kVolume) + "-31415926")},
      {R"({"version":2,"s":")" + base::Base64Encode(salt) + "\"}",
       Hash(EVP_sha256(), "VelmoranZ7IdentityAgent-" + std::string(kVolume) + salt + "-31415926")},
      {R"({"version":1,"b":")" + base::Base64Encode(body) + "\"}", Bytes(body.begin(), body.end())},
      {R"({"version":2,"s":")" + base::Base64Encode(salt) + R"(","b":")" + base::Base64Encode(body) + "\"}",
       Bytes(body.begin(), body.end())},
  };
  for (const Case& c : cases) {
    root_.WriteData("k2", c.record);
    Key2Manager manager = Manager();
    ASSERT_OK(manager.Init()) << c.record;
    EXPECT_EQ(manager.GetKey2().value(), c.key) << c.record;
  }
  EXPECT_EQ(Manager().GetKey2().value().size(), 16u) << "before Init the version-1 derivation applies";
}

TEST_F(Key2Test, UnreadableRecordsFailInit) {
  // Broken JSON, a version given as text, invalid Base64 and a number where Base64 text belongs.
  for (std::string_view record :
       {"{", R"({"version":"2"})", R"({"version":2,"s":"not base64!"})", R"({"version":2,"b":12})"}) {
    root_.WriteData("k2", record);
    EXPECT_FALSE(Manager().Init().has_value()) << record;
  }
  // JSON, but not a record: refused with what it is instead of loading as an empty record.
  for (std::string_view record : {"[]", "null", "7", R"("k2")"}) {
    root_.WriteData("k2", record);
    auto loaded = Manager().Init();
    ASSERT_FALSE(loaded.has_value()) << record;
    EXPECT_TRUE(loaded.error().message().starts_with("k2 record is JSON ")) << loaded.error().message();
    EXPECT_TRUE(loaded.error().message().ends_with(", not an object")) << loaded.error().message();
  }
}

TEST_F(Key2Test, WithoutHardwareIdentityAFallbackBodyIsMade) {
  Key2Manager manager = Manager(true, false);
  ASSERT_OK(manager.Init());
  EXPECT_EQ(manager.info().Body.size(), 32u);
  EXPECT_EQ(manager.GetKey2().value(), manager.info().Body);
  EXPECT_NE(Log().find("msg=\"HwIdInfo failed, open smbios_entry_point: No such file or directory\""),
            std::string::npos);
}

TEST_F(Key2Test, FailingVolumeQueryFailsEveryDerivedKey) {
  root_.WriteData("k2", R"({"version":1})");
  Key2Manager manager = Manager(false);
  ASSERT_OK(manager.Init());
  const auto key = manager.GetKey2();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "no root filesystem in mountinfo");
  EXPECT_FALSE(manager.GetPrivateKey().has_value());
  EXPECT_NE(Log().find("msg=\"GetSystemVolumeUuid failed, no root filesystem in mountinfo\""), std::string::npos);
}

TEST_F(Key2Test, DerivationTextsComeFromSettingsWhenPresent) {
  root_.WriteData("k2", R"({"version":1})");
  root_.WriteData("key2_prefix", "AcmeFleetIdentityKey007-");
  root_.WriteData("key2_suffix", "-20261215");
  Key2Manager manager = Manager();
  ASSERT_OK(manager.Init());
  EXPECT_EQ(manager.GetKey2().value(),
            Hash(EVP_md5(), "AcmeFleetIdentityKey007-" + std::string(kVolume) + "-20261215"));
}

TEST_F(Key2Test, MalformedDerivationSettingFailsWithoutShowingIt) {
  root_.WriteData("k2", R"({"version":1})");
  // Nine characters, but the last is a newline and not a digit. The message expected below gives
  // the required form and leaves the value out.
  root_.WriteData("key2_suffix", "-2026121\n");
  const auto key = Manager().GetKey2();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().message(), "setting key2_suffix is malformed: it must be a hyphen followed by eight digits");
}

TEST_F(Key2Test, PrivateKeyIsSealedUnderKey2) {
  root_.WriteData("k2", R"({"version":2,"s":")" + base::Base64Encode(std::string(32, 'x')) + "\"}");
  Key2Manager manager = Manager();
  ASSERT_OK(manager.Init());
  const std::string key_text = "MIIEowIBAAKCAQEA7example";
  ASSERT_OK(manager.SetPrivateKey(key_text));

  const std::string path = root_.DataPath("private.key");
  const std::string sealed = testing::ReadFile(path);
  EXPECT_EQ(sealed.size(), key_text.size() + 28);
  EXPECT_EQ(sealed.find(key_text), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(manager.GetPrivateKey().value(), key_text);

  std::string damaged = sealed;
  damaged[20] ^= 0x40;
  root_.WriteData("private.key", damaged);
  EXPECT_TRUE(manager.GetPrivateKey().error().message().starts_with("failed to decrypt ("));
  root_.WriteData("private.key", sealed.substr(0, 27));
  EXPECT_TRUE(manager.GetPrivateKey().error().message().starts_with("failed to decrypt ("));
}

TEST_F(Key2Test, RecordIsSavedAsCompactJsonInKeyOrder) {
  Key2Info info{2, Bytes{0x00, 0xff}, {}};
  ASSERT_OK(info.SaveToFile(root_.DataPath("k2")));
  EXPECT_EQ(testing::ReadFile(root_.DataPath("k2")), R"({"version":2,"s":"AP8="})");
  Key2Info loaded;
  ASSERT_OK(loaded.LoadFromFile(root_.DataPath("k2")));
  EXPECT_EQ(loaded.Version, 2);
  EXPECT_EQ(loaded.Salt, (Bytes{0x00, 0xff}));
  EXPECT_TRUE(loaded.Body.empty());
}

}  // namespace
}  // namespace z7::crypto
