/*
 * Checks the certificate lookup and the refusals of Linux's file encryption against a made-up
 * system root. The fixture writes a passwd file and a data file, and the tests drop certificate
 * files into the TrustedPeople folder through Store(). The calls then run against system_, which
 * stands for that root. Found certificates are compared by digest, and errors by their text and by
 * the sentinel they wrap.
 */
#include "lib/crypto/file_encryption.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_certs.h"

namespace z7::crypto {
namespace {

using testing::CertSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::MadeCert;
using testing::MakeCert;

class FileEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // auditor is a known account that gets no certificate in these tests, which separates an empty
    // result from an unknown account.
    root_.Write("etc/passwd",
                testing::kRootAndServiceAccountPasswd + "auditor:x:991:991::/nonexistent:/usr/sbin/nologin\n");
    root_.Write("store.db", "data");
  }
  void Store(std::string_view file, std::string_view content) {
    root_.Write("etc/Velmoran/TrustedPeople/" + std::string(file), content);
  }
  testing::TempRoot process_root_;
  // The accounts and certificates are looked up on the system given, not on the process's root.
  const testing::RootFolder root_{process_root_.Path("pc")};
  // Members are initialised in declaration order, and this one needs root_, which needs
  // process_root_; reordering them would use unbuilt objects.
  const utils::SystemRoot system_ = testing::SystemRootOf(root_);
};

TEST_F(FileEncryptionTest, OnlyExactNamesWithTheFileEncryptionUsageCount) {
  const MadeCert first = MakeCert({"velmz7iaaccount"});
  // Validity began 400 days ago and lasted 30, so it ended about 370 days ago.
  const MadeCert expired = MakeCert({.common_name = "velmz7iaaccount", .valid_from_days = -400, .valid_days = 30});
  Store("a.pem", first.pem);
  // Four near misses: the name in upper case, the right name with other usages, the right name
  // with no usage passed, and a name that merely starts with the account's.
  Store("b.pem", MakeCert({"VELMZ7IAACCOUNT"}).pem + MakeCert({"velmz7iaaccount", "serverAuth,clientAuth"}).pem +
                     MakeCert({"velmz7iaaccount", nullptr}).pem + MakeCert({"velmz7iaaccount2"}).pem);
  // A damaged block does not hide the certificate after it; validity dates do not count.
  Store("c.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n" + expired.pem);
  Store("d.txt", "just some notes\n");
  // A directory with a .pem name must be passed over and not fail the lookup.
  std::filesystem::create_directories(root_.Path("etc/Velmoran/TrustedPeople/e.pem"));

  EXPECT_THAT(LookupUserFileEncryptHash(system_, "velmz7iaaccount").value(),
              ElementsAre(first.sha1_hex, expired.sha1_hex));
  EXPECT_THAT(LookupUserFileEncryptHash(system_, "auditor").value(), IsEmpty());
  const auto unknown = LookupUserFileEncryptHash(system_, "stranger");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "account stranger does not exist in " + root_.Path("etc/passwd"));
}

TEST_F(FileEncryptionTest, MissingStoreFolderIsAnEmptyStore) {
  EXPECT_THAT(LookupUserFileEncryptHash(system_, "velmz7iaaccount").value(), IsEmpty());
  // A plain file at the folder's path makes opening fail, unlike the absent folder above.
  root_.Write("etc/Velmoran/TrustedPeople", "a file where the folder belongs");
  const auto refused = AddCert(system_, root_.Path("store.db"), "velmz7iaaccount");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("unable to open cert store (read " + root_.Path("etc/Velmoran")));
}

TEST_F(FileEncryptionTest, AddCertFailsDistinctlyWithAndWithoutACertificate) {
  Store("other-case.pem", MakeCert({"Velmz7iaaccount"}).pem);
  const auto not_found = AddCert(system_, root_.Path("store.db"), "velmz7iaaccount");
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().message(), "unable to find cert for 'velmz7iaaccount' (cert not found)");
  EXPECT_TRUE(not_found.error().Is(ErrCertNotFound()));

  // Now a matching certificate exists, so AddCert gets past the store and fails at the file-system
  // step.
  Store("proxy.pem", MakeCert({"velmz7iaaccount"}).pem);
  const auto unsupported = AddCert(system_, root_.Path("store.db"), "velmz7iaaccount");
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_THAT(unsupported.error().message(), HasSubstr("add cert failed(95, file-encryption users: "));
  EXPECT_TRUE(unsupported.error().Is(ErrNoFileEncryptionUsers()));
  EXPECT_FALSE(unsupported.error().Is(ErrCertNotFound()));
  EXPECT_EQ(testing::ReadFile(root_.Path("store.db")), "data");

  const auto listed = EnumCertInfo(root_.Path("store.db"));
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().Is(ErrNoFileEncryptionUsers()));
  // The errno survives the wrapping as well.
  EXPECT_TRUE(listed.error().Is(std::errc::operation_not_supported));
}

}  // namespace
}  // namespace z7::crypto
