// Test support: the account platform as a gMock mock whose defaults describe a PC without the
// accounts a test has not set up: no account exists, every operation succeeds, names compare
// as the platform compares them.
#pragma once

#include <gmock/gmock.h>

#include "lib/user/platform/user_platform.h"
#include "lib/user/user_interface.h"

namespace z7::handler::testing {

// The defaults are set in the constructor with ON_CALL, which describes behaviour without
// expecting a call, so a test's own ON_CALL or EXPECT_CALL action takes precedence. The answers
// are independent of one another: IsExists says false while GetEnabled says true for the same
// name.
class MockAccounts : public user::UserInterface {
 public:
  MockAccounts() {
    // Uses the platform's own comparison rather than a copy of it, so a test cannot drift from how
    // names are really matched.
    ON_CALL(*this, SameUsername).WillByDefault([](std::string_view a, std::string_view b) {
      return user::platform::SameUsernameFolded(a, b);
    });
    ON_CALL(*this, IsExists).WillByDefault(::testing::Return(false));
    // Together with the privilege below, this makes an account look enabled and "general". A
    // record that is "Active" and "general" then causes no sign-out and no activity for its status
    // or privilege.
    ON_CALL(*this, GetEnabled).WillByDefault(::testing::Return(true));
    ON_CALL(*this, GetPrivilege).WillByDefault(::testing::Return(std::string("general")));
    ON_CALL(*this, Logout).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, LogoutWithoutCheck).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, Modify).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, SetEnabled).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, ForceRename).WillByDefault(::testing::Return(base::Result<void>{}));
    ON_CALL(*this, List).WillByDefault(::testing::Return(std::vector<std::string>{}));
  }
  // The methods without a default above, such as Create and Remove, fall back to gMock's built-in
  // one. For base::Result<void> that is a default-constructed value, which is a success.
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

}  // namespace z7::handler::testing
