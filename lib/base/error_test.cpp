/*
 * Covers the chain that Errorf builds, identity by value, and the lookup of system codes through
 * wrappers.
 */
#include "lib/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace z7::base {
namespace {

TEST(ErrorTest, WrappingBuildsTheTextAndKeepsTheCauseFindable) {
  const Error root("file lock is locked");
  const Error middle = Errorf("lock db.DBCritical, {}", root);
  const Error outer = Errorf("sync failed ({})", middle);

  EXPECT_EQ(outer.message(), "sync failed (lock db.DBCritical, file lock is locked)");
  EXPECT_TRUE(outer.Is(root));
  EXPECT_TRUE(outer.Is(middle));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), middle.message());
  // The links run from wrapper to cause only, so a root does not know what wraps it.
  EXPECT_FALSE(root.Is(outer));
}

TEST(ErrorTest, IdentityIsTheValueNotTheText) {
  const Error a("service aborted");
  const Error b("service aborted");
  EXPECT_FALSE(a.Is(b));
  // The copy shares the node of `a`, while `b` has its own despite the equal text.
  const Error copy = a;
  EXPECT_TRUE(copy.Is(a));
  EXPECT_FALSE(Errorf("no cause: {}", 42).cause());
}

TEST(ErrorTest, SystemErrorsCarryTheirCodeThroughWrapping) {
  const Error cause = Error::FromErrno(ENOENT, "open /x");
  EXPECT_EQ(cause.message(), "open /x: No such file or directory");
  // The path argument is passed over and the Error after it becomes the cause, which supplies the
  // code.
  const Error wrapped = Errorf("Failed to open file '{}' ({})", "/x", cause);
  EXPECT_TRUE(wrapped.Is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(wrapped.Is(std::errc::permission_denied));
  EXPECT_FALSE(Error("plain").Is(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace z7::base
