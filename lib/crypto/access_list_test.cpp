#include "lib/crypto/access_list.h"

#include <acl/libacl.h>
#include <sys/acl.h>

#include <array>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/access_list_text.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::crypto {
namespace {

using ::testing::HasSubstr;

class ApplyAclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Write("etc/passwd",
                testing::kRootAndServiceAccountPasswd + "auditor:x:991:991::/nonexistent:/usr/sbin/nologin\n");
    root_.Write("store.db", "data");
    ASSERT_EQ(::chmod(Path().c_str(), 0600), 0);
  }
  std::string Path() const { return root_.Path("store.db"); }
  testing::TempRoot process_root_;
  // The accounts and certificates are looked up on the system given, not on the process's root.
  const testing::RootFolder root_{process_root_.Path("pc")};
  const utils::SystemRoot system_ = testing::SystemRootOf(root_);
};

TEST_F(ApplyAclTest, GrantKeepsOtherEntriesAndWidensTheMask) {
  const std::array auditor = {AccessEntry{"auditor", true}};
  ASSERT_OK(ApplyACL(system_, Path(), false, auditor));
  const std::array proxy = {AccessEntry{"velmz7iaaccount", true, true}};
  ASSERT_OK(ApplyACL(system_, Path(), false, proxy));
  EXPECT_EQ(testing::AccessListText(Path()), "user::rw-,user:990:rw-,user:991:r--,group::---,mask::rw-,other::---");

  // Granting again adds no second entry; more rights widen the existing one.
  const std::array more = {AccessEntry{"auditor", false, false, true}};
  ASSERT_OK(ApplyACL(system_, Path(), false, proxy));
  ASSERT_OK(ApplyACL(system_, Path(), false, more));
  EXPECT_EQ(testing::AccessListText(Path()), "user::rw-,user:990:rw-,user:991:r-x,group::---,mask::rwx,other::---");
}

TEST_F(ApplyAclTest, ReplaceDropsNamedEntriesButKeepsTheMode) {
  const std::array both = {AccessEntry{"auditor", true}, AccessEntry{"velmz7iaaccount", true, true}};
  ASSERT_OK(ApplyACL(system_, Path(), false, both));
  const std::array proxy = {AccessEntry{"velmz7iaaccount", true}};
  ASSERT_OK(ApplyACL(system_, Path(), true, proxy));
  EXPECT_EQ(testing::AccessListText(Path()), "user::rw-,user:990:r--,group::---,mask::r--,other::---");
}

TEST_F(ApplyAclTest, FailuresNameTheCauseAndChangeNothing) {
  const std::array unknown = {AccessEntry{"velmz7iaaccount", true}, AccessEntry{"nobody-here", true}};
  const auto refused = ApplyACL(system_, Path(), false, unknown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "account nobody-here does not exist in " + root_.Path("etc/passwd"));
  EXPECT_EQ(testing::AccessListText(Path()), "user::rw-,group::---,other::---");

  const std::array proxy = {AccessEntry{"velmz7iaaccount", true}};
  const auto missing = ApplyACL(system_, root_.Path("missing.db"), false, proxy);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("read the access list of " + root_.Path("missing.db")));
  EXPECT_TRUE(missing.error().Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace z7::crypto
