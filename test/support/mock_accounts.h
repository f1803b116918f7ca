// Test support: the account platform as a gMock mock whose defaults describe a PC with only the
// accounts a test adds: every operation succeeds, names compare as the platform compares them,
// and a forced rename renames the listed account.
#pragma once

#include <gmock/gmock.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/user/platform/user_platform.h"
#include "lib/user/user_interface.h"

namespace z7::testing {

// The constructor installs defaults with ON_CALL, which sets behaviour without expecting a call,
// so a test can override any of them with its own ON_CALL or EXPECT_CALL. Methods without a
// default here fall back to gMock's own, a default-constructed return value. The account list in
// `local` backs only ListAccounts and ForceRename; the other defaults do not consult it.
class MockAccounts : public user::UserInterface {
 public:
  MockAccounts() {
    ON_CALL(*this, SameUsername).WillByDefault([](std::string_view a, std::string_view b) {
      return user::platform::SameUsernameFolded(a, b);
    });
    // A fixed answer, false even for a name added with AddAccounts. A test whose code looks an
    // account up by name has to set this itself.
    ON_CALL(*this, IsExists).WillByDefault(::testing::Return(false));
    ON_CALL(*this, GetEnabled).WillByDefault(::testing::Return(true));
    ON_CALL(*this, GetPrivilege).WillByDefault(::testing::Return(std::string("general")));
    ON_CALL(*this, Logout).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, LogoutWithoutCheck).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, Modify).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, SetEnabled).WillByDefault(::testing::Return(base::Result<void>{}));
    // Compares names exactly, not through SameUsername, and ignores the last two arguments. An old
    // name that is not listed changes nothing and still succeeds.
    ON_CALL(*this, ForceRename)
        .WillByDefault([this](const std::string& old_name, const std::string& new_name, const std::string&, int) {
          for (user::LocalAccount& account : local) {
            if (account.name == old_name) account.name = new_name;
          }
          return base::Result<void>{};
        });
    // Stays empty after AddAccounts too; only ListAccounts reflects the added accounts.
    ON_CALL(*this, List).WillByDefault(::testing::Return(std::vector<std::string>{}));
    // A lambda, so that each call copies the list as it is at that moment. Return(local) would
    // have captured the empty list of the constructor.
    ON_CALL(*this, ListAccounts).WillByDefault([this] { return base::Result<std::vector<user::LocalAccount>>(local); });
  }

  // Adds normal accounts (uids from 1000 on) that ListAccounts lists.
  void AddAccounts(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      // The uid follows from the current list size: the first two accounts get 1000 and 1001, and
      // a later call goes on with 1002.
      local.push_back({.name = std::string(name), .id = std::to_string(1000 + local.size()), .managed = true});
    }
  }
  // Public, so a test can edit entries directly or check the effect of a forced rename.
  std::vector<user::LocalAccount> local;

  // The override qualifier makes the build fail when a signature here no longer matches the
  // interface.
  MOCK_METHOD(base::Result<void>, CleanupUserSetting, (const std::string&), (override));
  MOCK_METHOD(base::Result<void>, Create, (const user::UserCtx&, const std::string&), (override));
  MOCK_METHOD(base::Result<void>, ForceRename, (const std::string&, const std::string&, const std::string&, int),
              (override));
  MOCK_METHOD(base::Result<std::string>, GetDisplayName, (const std::string&), (override));
  MOCK_METHOD(base::Result<bool>, GetEnabled, (const std::string&), (override));
  MOCK_METHOD(base::Result<std::string>, GetPrivilege, (const std::string&), (override));
  MOCK_METHOD(base::Result<bool>, IsExists, (const std::string&), (override));
  MOCK_METHOD(base::Result<bool>, IsUserInAdminGroup, (const std::string&), (override));
  MOCK_METHOD(base::Result<std::vector<std::string>>, List, (), (override));
  MOCK_METHOD(base::Result<std::vector<user::LocalAccount>>, ListAccounts, (), (override));
  MOCK_METHOD(base::Result<void>, Logout, (const std::string&), (override));
  MOCK_METHOD(base::Result<void>, LogoutWithoutCheck, (const std::string&), (override));
  MOCK_METHOD(base::Result<void>, Modify, (const user::UserCtx&), (override));
  MOCK_METHOD(base::Result<void>, Remove, (const user::UserCtx&), (override));
  MOCK_METHOD(base::Result<void>, Rename, (const std::string&, const std::string&), (override));
  MOCK_METHOD(bool, SameUsername, (std::string_view, std::string_view), (override));
  MOCK_METHOD(base::Result<void>, SetDisplayName, (const std::string&, const std::string&), (override));
  MOCK_METHOD(base::Result<void>, SetEnabled, (const std::string&, bool), (override));
  MOCK_METHOD(base::Result<void>, SetPrivilege, (const std::string&, const std::string&), (override));
};

}  // namespace z7::testing
