#include "lib/base/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::base {
namespace {

// Each case runs in a child process of its own (a death test), where closing the standard
// descriptors harms nobody.
TEST(StandardDescriptorsDeathTest, ClosedDescriptorsAreHeldOnDevNull) {
  const int closed_sets[][3] = {{0, 1, 2}, {2, -1, -1}, {0, 2, -1}};
  for (const auto& closed : closed_sets) {
    EXPECT_EXIT(
        {
          for (int fd : closed) {
            if (fd >= 0) ::close(fd);
          }
          if (!HoldStandardDescriptors()) ::_exit(2);
          for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) < 0) ::_exit(3);
          }
          for (int fd : closed) {
            if (fd >= 0 && std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)) != "/dev/null") {
              ::_exit(4);
            }
          }
          // The next file opened gets a descriptor above the standard ones.
          const int next = ::open("/proc/self/status", O_RDONLY);
          ::_exit(next > 2 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(StandardDescriptorsTest, OpenDescriptorsAreLeftAlone) {
  const auto before = std::filesystem::read_symlink("/proc/self/fd/1");
  ASSERT_OK(HoldStandardDescriptors());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/1"), before);
}

}  // namespace
}  // namespace z7::base
