/*
 * Runs the at-rest copy through each sealing against a temporary data folder and a software TPM.
 * The tests write settings as files, then let one Run keep the key and a fresh Run load it, so
 * that nothing but the folder carries the key from one to the other. They cover the choice of
 * sealing, copies moved away from their TPM or key2, settings changed between runs, errors that
 * name their cause, and the way MasterKeyHolder uses the copy.
 */
#include "lib/crypto/master_key_at_rest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"
#include "lib/crypto/master_key.h"
#include "lib/crypto/tpm_seal.h"
#include "lib/logger/logger.h"
#include "lib/utils/config_manager.h"
#include "test/support/software_tpm.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::crypto {
namespace {

// The two keys have different fill bytes, so a mix-up of key2 and the master key would show in the
// comparisons.
const Bytes kKey2(32, 0x2A);
const Bytes kMaster(32, 0x4D);

// A data folder with key2 stored whole, and a software TPM that its settings may name.
class MasterKeyAtRestTest : public ::testing::Test {
 protected:
  // k2 is written before Init, so that Init meets a folder that already holds key2 and the tests
  // know its value.
  void SetUp() override {
    root_.MakeDataFolder();
    root_.WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(kKey2) + "\"}");
    logger::ResetLogPathAndLogLevel(root_.DataPath("log/service.log"), root_.DataPath("component.debug"));
    ASSERT_OK(key2_.Init());
  }

  // What another run of the agent makes of the folder: settings read afresh.
  struct Run {
    explicit Run(MasterKeyAtRestTest& test)
        : settings(testing::DataFolderOf(test.root_)),
          key2(DefaultSystemIdentity(testing::SystemRootOf(test.root_)), settings, test.root_.DataPath(kPrivateKeyFile),
               test.root_.DataPath(kKey2File)),
          at_rest(settings, testing::SystemRootOf(test.root_), key2, test.root_.DataPath(kSealedMasterKeyFile)) {
      (void)key2.Init();
    }
    // at_rest holds references to settings and key2, so both are declared before it: members are
    // built in this order and destroyed in reverse.
    utils::ConfigManager settings;
    Key2Manager key2;
    MasterKeyAtRest at_rest;
  };

  void Choose(std::string_view sealing) { root_.WriteData(std::string(kMasterKeyAtRestSetting), sealing); }
  void UseTpm(const testing::SoftwareTpm& tpm) { root_.WriteData(std::string(kTpmInterfaceSetting), tpm.tcti()); }
  std::string Copy() const { return testing::ReadFile(root_.DataPath(kSealedMasterKeyFile)); }

  testing::TempRoot root_;
  utils::ConfigManager settings_{testing::DataFolderOf(root_)};
  Key2Manager key2_{DefaultSystemIdentity(testing::SystemRootOf(root_)), settings_, root_.DataPath(kPrivateKeyFile),
                    root_.DataPath(kKey2File)};
};

// Each row sets up the folder, keeps the key, loads it back, and then looks at the file itself for
// its sealing, its contents and its mode.
TEST_F(MasterKeyAtRestTest, EachSettingKeepsTheKeyForTheNextRunOrKeepsNothing) {
  testing::SoftwareTpm tpm(root_.Path("tpm"));
  struct Case {
    std::string setting;  // empty: not set
    bool names_tpm;       // tpm_tcti names the software TPM
    std::string sealing;  // what the copy says; empty: no copy
  };
  const Case cases[] = {
      {"", false, "key2"},                                                   // no TPM below the root: key2
      {"", true, "tpm"},                                                     // a TPM: the TPM
      {"key2", true, "key2"}, {"tpm", true, "tpm"}, {"tpm\n", true, "tpm"},  // as `echo tpm >` leaves it
      {"memory", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("setting '" + c.setting + "', TPM named: " + std::to_string(c.names_tpm));
    // The copy and both settings are removed first, or a row would inherit them from the one
    // before: a TPM name left behind, for example, would turn an unset choice from key2 into tpm.
    std::remove(root_.DataPath(kSealedMasterKeyFile).c_str());
    std::remove(root_.DataPath(std::string(kMasterKeyAtRestSetting)).c_str());
    std::remove(root_.DataPath(std::string(kTpmInterfaceSetting)).c_str());
    if (!c.setting.empty()) Choose(c.setting);
    if (c.names_tpm) UseTpm(tpm);

    // Keep and Load run on separate temporaries, so a key that comes back must have come from the
    // file.
    ASSERT_OK(Run(*this).at_rest.Keep(kMaster));
    auto loaded = Run(*this).at_rest.Load();
    ASSERT_OK(loaded);
    if (c.sealing.empty()) {
      EXPECT_FALSE(*loaded);
      EXPECT_FALSE(testing::Exists(root_.DataPath(kSealedMasterKeyFile)));
      continue;
    }
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, kMaster);
    EXPECT_NE(Copy().find(R"("sealing":")" + c.sealing + "\""), std::string::npos) << Copy();
    EXPECT_EQ(Copy().find(base::Base64Encode(kMaster)), std::string::npos) << "the key is in the clear";
    struct stat info {};
    ASSERT_EQ(::stat(root_.DataPath(kSealedMasterKeyFile).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(MasterKeyAtRestTest, ACopyOpensOnlyWhereItWasSealed) {
  testing::SoftwareTpm tpm(root_.Path("tpm"));
  UseTpm(tpm);
  Choose("tpm");
  ASSERT_OK(Run(*this).at_rest.Keep(kMaster));

  // The disk without its TPM: another TPM does not open the copy.
  testing::SoftwareTpm other(root_.Path("other-tpm"));
  UseTpm(other);
  auto elsewhere = Run(*this).at_rest.Load();
  ASSERT_FALSE(elsewhere.has_value());
  // The expected text pins the step that fails: the TPM refuses to load the object, so the test
  // does not pass on some unrelated error such as a TPM that cannot be reached.
  EXPECT_NE(elsewhere.error().message().find("TPM loading the sealed object"), std::string::npos)
      << elsewhere.error().message();
  // Back with the first TPM the same file opens, which shows that the failed attempt did not alter
  // it.
  UseTpm(tpm);
  EXPECT_EQ(Run(*this).at_rest.Load().value().value(), kMaster);

  // Under key2: another key2 does not open it.
  Choose("key2");
  ASSERT_OK(Run(*this).at_rest.Keep(kMaster));
  // k2 now holds 32 bytes of 7 while the copy is still sealed under the old key2, so the
  // decryption must fail and not return wrong bytes.
  root_.WriteData("k2", R"({"version":2,"b":")" + base::Base64Encode(Bytes(32, 7)) + "\"}");
  auto other_key2 = Run(*this).at_rest.Load();
  ASSERT_FALSE(other_key2.has_value());
  EXPECT_NE(other_key2.error().message().find("failed to decrypt"), std::string::npos) << other_key2.error().message();
}

TEST_F(MasterKeyAtRestTest, ACopyFollowsAChangedSettingWhenItIsRead) {
  testing::SoftwareTpm tpm(root_.Path("tpm"));
  UseTpm(tpm);
  Choose("key2");
  ASSERT_OK(Run(*this).at_rest.Keep(kMaster));

  Choose("tpm");
  // The file says key2 and the setting says tpm: Load opens it the old way, returns the key and
  // rewrites the file, which the next line reads.
  EXPECT_EQ(Run(*this).at_rest.Load().value().value(), kMaster);
  EXPECT_NE(Copy().find(R"("sealing":"tpm")"), std::string::npos) << Copy();
  // This second Load has to go through the TPM, so it proves that the rewritten copy opens and not
  // just that its label changed.
  EXPECT_EQ(Run(*this).at_rest.Load().value().value(), kMaster);

  // Under "memory" the copy is removed without being opened, and the result is a success that
  // holds no key.
  Choose("memory");
  auto loaded = Run(*this).at_rest.Load();
  ASSERT_OK(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(testing::Exists(root_.DataPath(kSealedMasterKeyFile))) << "memory only keeps no copy";
}

TEST_F(MasterKeyAtRestTest, BadSettingsAndCopiesAreNamedInTheError) {
  struct Case {
    const char* what;
    std::string setting;
    std::string copy;  // written as the copy; empty: none
    std::string error_part;
  };
  // Each row stops Load at a different point: the choice of sealing, the search for a TPM, the
  // JSON check, the sealing's name, and the Base64 text. The second row has a well-formed copy, so
  // the absent TPM is the sole thing wrong with it.
  const Case cases[] = {
      {"unknown sealing", "disk", "", "setting master_key_at_rest is 'disk': it must be tpm, key2 or memory"},
      {"TPM chosen, none present", "tpm", R"({"sealing":"tpm","sealed":"AAAA"})", "no TPM: "},
      {"not JSON", "key2", "garbage", "is not a sealed master key"},
      {"unknown way", "key2", R"({"sealing":"rot13","sealed":"AAAA"})", "sealed in an unknown way ('rot13')"},
      {"not Base64", "key2", R"({"sealing":"key2","sealed":"%%"})", "sealed ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Choose(c.setting);
    std::remove(root_.DataPath(kSealedMasterKeyFile).c_str());
    if (!c.copy.empty()) root_.WriteData(std::string(kSealedMasterKeyFile), c.copy);
    auto loaded = Run(*this).at_rest.Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message().find(c.error_part), std::string::npos) << loaded.error().message();
  }
  // Keep asks Chosen before it seals, so a setting that Load refuses is refused for writing as
  // well.
  Choose("disk");
  EXPECT_FALSE(Run(*this).at_rest.Keep(kMaster).has_value());
}

TEST_F(MasterKeyAtRestTest, TheCloudsKeyIsKeptAndAKeyThatNoLongerFitsIsNotRestored) {
  const std::string master(32, 'M');
  const Bytes sealed_under_key2 = Encrypt(AsBytes(master), kKey2).value();
  {
    // The first run ends with this block, leaving the copy on disk as the one thing the next run
    // can restore from.
    Run first(*this);
    MasterKeyHolder holder(first.key2, first.at_rest);
    ASSERT_OK(holder.Decrypt(base::Base64Encode(sealed_under_key2)));
  }
  Run next(*this);
  MasterKeyHolder refused(next.key2, next.at_rest);
  // The callback stands for a device random key that the kept key does not open. Restore must then
  // report an error and leave the holder empty.
  auto stale = refused.Restore([](ByteView) { return false; });
  ASSERT_FALSE(stale.has_value());
  EXPECT_NE(stale.error().message().find("does not open the device random key"), std::string::npos);
  EXPECT_FALSE(refused.Has());

  // The same copy is used again, so this also shows that a refused Restore does not delete it.
  MasterKeyHolder restored(next.key2, next.at_rest);
  Bytes seen;
  ASSERT_TRUE(restored
                  .Restore([&](ByteView key) {
                    // The bytes are copied out inside the callback, because Restore wipes its
                    // buffer once the key is stored.
                    seen.assign(key.begin(), key.end());
                    return true;
                  })
                  .value());
  EXPECT_TRUE(restored.Has());
  EXPECT_EQ(seen, Bytes(master.begin(), master.end()));

  // No copy: nothing restored, no error.
  ASSERT_OK(next.at_rest.Wipe());
  ASSERT_OK(next.at_rest.Wipe()) << "a copy already gone is no error";
  MasterKeyHolder empty(next.key2, next.at_rest);
  EXPECT_FALSE(empty.Restore([](ByteView) { return true; }).value());
  EXPECT_FALSE(empty.Has());
}

}  // namespace
}  // namespace z7::crypto
