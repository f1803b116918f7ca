/*
 * Checks the random-key store against a real random.db in a temporary folder that the fixture sets
 * up for each test. The tests mostly use the store's own methods; PutKey instead writes through
 * base(), because SetRandomKey fixes the owner to 'device'.
 */
#include "lib/db/random_db.h"

#include <sys/stat.h>

#include <array>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "test/support/system_root_of.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::db {
namespace {

class RandomDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder has to exist before Init opens random.db in it.
    root_.MakeDataFolder();
    ASSERT_OK(store_.Init());
  }
  void PutKey(std::string_view owner, int type, std::string_view value) {
    ASSERT_TRUE(store_.base()
                    .TxExec([&](Tx& tx) -> base::Result<void> {
                      auto stmt = tx.prepare("INSERT INTO random (userid, value, type, algo) VALUES (?,?,?,'aes-gcm')");
                      if (!stmt) return base::Unexpected(stmt.error());
                      auto bound = stmt->Bind(owner, value, type);
                      return bound ? stmt->Exec() : bound;
                    })
                    .has_value());
  }
  static RandomDbUserCtx User(std::string id, std::string name, std::int64_t last_login = 0) {
    return {id, name, "Full " + name, false, "argon2", "m=65536", last_login};
  }
  // Declared before store_, whose initialiser uses it; members are destroyed in reverse order, so
  // the store goes first.
  testing::TempRoot root_;
  randomDb store_{testing::DataFolderOf(root_)};
};

TEST_F(RandomDbTest, FileIsPrivateAndReopeningIsHarmless) {
  struct stat info {};
  ASSERT_EQ(::stat(root_.DataPath("random.db").c_str(), &info), 0);
  if (testing::kPosixFileModes) {
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  // The store is still open from SetUp, so this takes the early return of InitWithPath.
  EXPECT_OK(store_.Init());
}

TEST_F(RandomDbTest, UpsertKeepsTheStoredLastLoginAndReplacesANameTwin) {
  const std::array first = {User("u1", "alice", 111), User("u2", "bob", 222)};
  ASSERT_OK(store_.InsertUser(first));
  // The id is the same but last_login is later: 999 must give way to the stored 111, while the
  // other changed columns are written.
  RandomDbUserCtx changed = User("u1", "alice", 999);
  changed.PwDirty = true;
  changed.FullName = "Alice Liddell";
  ASSERT_OK(store_.InsertUser(std::span(&changed, 1)));
  const auto alice = store_.GetUser("u1", "").value();
  EXPECT_EQ(alice.LastLogin, 111);
  EXPECT_TRUE(alice.PwDirty);
  EXPECT_EQ(alice.FullName, "Alice Liddell");

  const RandomDbUserCtx twin = User("u3", "BOB", 5);  // same name, other case, other id
  ASSERT_OK(store_.InsertUser(std::span(&twin, 1)));
  // Usernames are unique without regard to case, so writing BOB for u3 removed the bob row of u2.
  EXPECT_TRUE(store_.GetUser("u2", "").error().Is(ErrUserNotFound()));
  EXPECT_EQ(store_.GetUser("", "bob").value(), twin);
}

TEST_F(RandomDbTest, LookUpsByIdOrNameAreBoundNotPasted) {
  const std::array users = {User("it's", "O'Brien\"; DROP TABLE user; --"), User("u2", "Alice")};
  ASSERT_OK(store_.InsertUser(users));
  EXPECT_EQ(store_.GetUser("", "ALICE").value().UserID, "u2");
  // The id and the name match different rows here.
  EXPECT_EQ(store_.GetUser("it's", "Alice").value().Username, "O'Brien\"; DROP TABLE user; --");  // id wins
  EXPECT_EQ(store_.GetUser("", "o'brien\"; drop table user; --").value().UserID, "it's");
  EXPECT_TRUE(store_.GetUser("nobody", "").error().Is(ErrUserNotFound()));
  EXPECT_EQ(store_.GetUser("", "").error().message(), "need to specify userID or username");
}

TEST_F(RandomDbTest, DeviceRandomKeyIsFoundUntilEveryUserIsDeleted) {
  const auto missing = store_.randomKey(kDeviceRandomKey);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to find key, sql 'SELECT value FROM random WHERE type=?' (no rows in result set)");

  // The length of 8 (a zero byte, six letters and 0xff) is spelled out because a plain C string
  // would end at the leading zero. The read below shows that embedded zeros survive.
  PutKey("device", 1, std::string("\x00sealed\xff", 8));
  PutKey("u1", 2, "other");
  EXPECT_EQ(store_.randomKey(kDeviceRandomKey).value(), std::string("\x00sealed\xff", 8));
  // Setting it replaces the one row of its type and leaves the others.
  const std::array<std::uint8_t, 3> next = {0x01, 0x00, 0x02};
  ASSERT_OK(store_.SetRandomKey(kDeviceRandomKey, next));
  EXPECT_EQ(store_.randomKey(kDeviceRandomKey).value(), std::string("\x01\x00\x02", 3));
  // No enumerator has the value 2, but EncType has the fixed underlying type int, so the cast is
  // valid.
  EXPECT_EQ(store_.randomKey(static_cast<EncType>(2)).value(), "other");

  const std::array users = {User("u1", "alice"), User("u2", "bob")};
  ASSERT_OK(store_.InsertUser(users));
  // This also deletes the random row owned by u1, the type 2 key put above.
  ASSERT_OK(store_.DeleteUser("u1"));
  EXPECT_TRUE(store_.GetUser("u1", "").error().Is(ErrUserNotFound()));
  EXPECT_OK(store_.GetUser("u2", ""));

  ASSERT_OK(store_.DeleteAllUsers());
  EXPECT_TRUE(store_.GetUser("u2", "").error().Is(ErrUserNotFound()));
  EXPECT_FALSE(store_.randomKey(kDeviceRandomKey).has_value());
}

}  // namespace
}  // namespace z7::db
