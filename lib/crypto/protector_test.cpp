#include "lib/crypto/protector.h"

#ifdef __linux__
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/logger/logger.h"
#include "test/support/temp_root.h"
#include "test/support/test_platform.h"

namespace z7::crypto {
namespace {

bool ReadOnly(const Protector& holder) { return testing::PagePermissions(holder.raw().data()).starts_with("r--"); }

std::string Secret(size_t n) {
  std::string secret(n, '\0');
  // The repeating alphabet gives neighbouring bytes different values, so a shifted or shortened
  // copy would not compare equal.
  for (size_t i = 0; i < n; ++i) secret[i] = static_cast<char>('a' + i % 26);
  return secret;
}

TEST(ProtectorTest, SetTakesTheSecretAndWipesTheCallersBytes) {
  Protector holder;
  EXPECT_TRUE(holder.IsEmpty());
  std::string secret = "correct horse";
  ASSERT_OK(holder.Set(secret));
  EXPECT_EQ(secret, std::string(13, '\0'));
  EXPECT_FALSE(holder.IsEmpty());
  EXPECT_EQ(std::string(holder.raw().begin(), holder.raw().end()), "correct horse");
  EXPECT_TRUE(ReadOnly(holder));
}

TEST(ProtectorTest, EmptySecretIsRefusedAndLeavesTheHolderAsItWas) {
  Protector holder;
  std::string nothing;
  const auto refused = holder.Set(nothing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "alloc without data");
  EXPECT_TRUE(holder.IsEmpty());

  std::string secret = "kept";
  ASSERT_OK(holder.Set(secret));
  EXPECT_FALSE(holder.Set(nothing).has_value());
  EXPECT_EQ(std::string(holder.raw().begin(), holder.raw().end()), "kept");
}

TEST(ProtectorTest, LargestSecretFitsWithAllFormsAndOneMoreByteDoesNot) {
  ASSERT_EQ(PageSize(), 4096u) << "the sizes below assume 4096-byte pages";
  EXPECT_EQ(Protector::MaxSecretSize(), 768u);
  Protector holder;
  std::string largest = Secret(768);
  ASSERT_OK(holder.Set(largest));
  EXPECT_EQ(holder.NewString().value(), Secret(768));
  EXPECT_EQ(holder.NewHexString().value().size(), 1536u);
  EXPECT_EQ(holder.NewBase64String().value().size(), 1024u);
  EXPECT_EQ(holder.ref(), 3u);

  Protector other;
  std::string too_long = Secret(769);
  const auto refused = other.Set(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("769"), std::string::npos);
  EXPECT_TRUE(other.IsEmpty());
}

TEST(ProtectorTest, FormsAreCountedAndThePageIsReadOnlyAfterEveryStep) {
  Protector holder;
  std::string secret("\x00\xff", 2);
  ASSERT_OK(holder.Set(secret));

  EXPECT_EQ(holder.NewString().value(), std::string("\x00\xff", 2));
  EXPECT_EQ(holder.ref(), 1u);
  EXPECT_TRUE(ReadOnly(holder));
  EXPECT_EQ(holder.NewHexString().value(), "00ff");
  EXPECT_EQ(holder.ref(), 2u);
  EXPECT_TRUE(ReadOnly(holder));
  const std::string_view base64 = holder.NewBase64String().value();
  EXPECT_EQ(base64, "AP8=");
  EXPECT_EQ(holder.ref(), 3u);
  EXPECT_TRUE(ReadOnly(holder));

  EXPECT_EQ(holder.NewBase64String().value(), "AP8=");  // already there: shared, not counted
  EXPECT_EQ(holder.ref(), 3u);

  ASSERT_OK(holder.DestroyString());
  EXPECT_EQ(holder.ref(), 2u);
  EXPECT_TRUE(ReadOnly(holder));
  ASSERT_OK(holder.DestroyHexString());
  EXPECT_EQ(holder.ref(), 1u);
  EXPECT_TRUE(ReadOnly(holder));
  ASSERT_OK(holder.DestroyBase64String());
  EXPECT_EQ(holder.ref(), 0u);
  EXPECT_TRUE(ReadOnly(holder));
  EXPECT_EQ(std::string(base64.data(), 4), std::string(4, '\0'));  // the form was wiped in place
  ASSERT_OK(holder.DestroyBase64String());                         // nothing left to wipe
  EXPECT_EQ(holder.ref(), 0u);
}

#ifdef __linux__
// A fault is watched from a child process, which fork makes of this one; Windows has no fork,
// and the page's read-only state is checked there through ReadOnly in the other cases.
TEST(ProtectorTest, AWriteToTheRestingPageFaults) {
  Protector holder;
  std::string secret = "do not touch";
  ASSERT_OK(holder.Set(secret));
  auto* page = const_cast<std::uint8_t*>(holder.raw().data());
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGSEGV, SIG_DFL);  // no sanitizer handler: let the fault end the child
    page[0] = 'X';
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  ASSERT_OK(holder.allowAccess());
  page[0] = 'D';  // writable between allowAccess and denyAccess
  ASSERT_OK(holder.denyAccess());
  EXPECT_TRUE(ReadOnly(holder));
  EXPECT_EQ(holder.raw()[0], 'D');
}
#endif

TEST(ProtectorTest, AccessToAnEmptyHolderIsRefused) {
  Protector holder;
  for (const auto& result : {holder.allowAccess(), holder.denyAccess()}) {
    ASSERT_FALSE(result.has_value());
    // Both calls return the one shared error object, so callers can recognise an empty holder with
    // Is instead of comparing text.
    EXPECT_TRUE(result.error().Is(ErrCredentialEmpty()));
    EXPECT_EQ(result.error().message(), "credential is empty");
  }
}

TEST(ProtectorTest, ReplacingOrDestroyingGivesTheWipedPageBack) {
  Protector holder;
  std::string first = "first secret";
  ASSERT_OK(holder.Set(first));
  const std::uint8_t* old_page = holder.raw().data();
  ASSERT_OK(holder.NewHexString());
  std::string second = "second";
  ASSERT_OK(holder.Set(second));
  EXPECT_EQ(holder.ref(), 0u);
  // The old page is back in the pool: writable and all zeros.
  EXPECT_TRUE(testing::PagePermissions(old_page).starts_with("rw"));
  EXPECT_TRUE(std::all_of(old_page, old_page + PageSize(), [](std::uint8_t b) { return b == 0; }));

  const std::uint8_t* page = holder.raw().data();
  DestroyProtector(holder);
  EXPECT_TRUE(holder.IsEmpty());
  EXPECT_TRUE(std::all_of(page, page + PageSize(), [](std::uint8_t b) { return b == 0; }));
}

TEST(LockedMemoryPoolTest, GrowsOnDemandAndShrinksBackToTen) {
  testing::TempRoot root;
  root.MakeDataFolder();
  // The log is redirected before the pool is used, so that its warnings land in the file read at
  // the end.
  logger::ResetLogPathAndLogLevel(root.DataPath("log/service.log"), root.DataPath("component.debug"));

  LockedMemoryPool pool;
  ASSERT_EQ(pool.queued(), LockedMemoryPool::kCapacity);
  std::vector<Buffer> taken;
  // The bound is inclusive: eleven pages are taken, ten from the queue and the last allocated on
  // demand, with a warning.
  for (size_t i = 0; i <= LockedMemoryPool::kCapacity; ++i) taken.push_back(pool.Acquire().value());
  EXPECT_EQ(pool.queued(), 0u);
  for (Buffer& buffer : taken) {
    buffer.data()[0] = 0x5A;
    // The first ten releases refill the queue; the eleventh finds it full, and its page is freed.
    pool.Release(buffer);
  }
  EXPECT_EQ(pool.queued(), LockedMemoryPool::kCapacity);
  for (size_t i = 0; i < LockedMemoryPool::kCapacity; ++i) {
    Buffer buffer = pool.Acquire().value();
    EXPECT_EQ(buffer.data()[0], 0) << "a released page comes back wiped";
    taken[i] = buffer;
  }
  // Stops at ten because the eleventh entry still names the page that was freed above; releasing
  // it again would touch unmapped memory.
  for (size_t i = 0; i < LockedMemoryPool::kCapacity; ++i) pool.Release(taken[i]);

  const std::string log = testing::ReadFile(root.DataPath("log/service.log"));
  EXPECT_NE(log.find("level=warning msg=\"acquire additional memory\""), std::string::npos) << log;
  EXPECT_NE(log.find("level=warning msg=\"release additional memory\""), std::string::npos) << log;
}

}  // namespace
}  // namespace z7::crypto
