#include "lib/ipc/handler/second_factor.h"

#include <gtest/gtest.h>

#include "lib/base/fd_io.h"
#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"

namespace z7::ipc::handler {
namespace {

user::UserCtx User(std::string id) {
  user::UserCtx user;
  user.UserID = std::move(id);
  user.Username = user.UserID;
  return user;
}

// The kept steps: the highest of each user counts, a line a crash cut short is left out, the
// file is compacted at the start, and a new start keeps what was taken before.
TEST(SecondFactorStepsTest, KeepTheHighestStepOfEachUserAcrossStarts) {
  z7::testing::TempRoot root;
  utils::ConfigManager settings{z7::testing::DataFolderOf(root)};
  const std::string path = root.DataPath(std::string(kCodeStepsFile));
  root.WriteData(std::string(kCodeStepsFile), "5 u1\n7 u1\n6 u1\n3 u2\nnot a step\n9 u");
  {
    SecondFactor factor(settings, path, {});
    EXPECT_EQ(base::ReadWholeFile(path).value(), "7 u1\n3 u2\n");
    EXPECT_FALSE(factor.Take(User("u1"), 7));
    EXPECT_TRUE(factor.Take(User("u1"), 8));
    EXPECT_FALSE(factor.Take(User("u2"), 2));
    EXPECT_TRUE(factor.Take(User("u"), 1)) << "the line cut short counted";
  }
  SecondFactor again(settings, path, {});
  EXPECT_FALSE(again.Take(User("u1"), 8));
  EXPECT_FALSE(again.Take(User("u"), 1));
  EXPECT_TRUE(again.Take(User("u2"), 4));
}

}  // namespace
}  // namespace z7::ipc::handler
