#include <windows.h>

#include <gtest/gtest.h>

#include "lib/base/win32.h"

namespace z7::base {
namespace {

// Every wine prefix has wine's own registry key; Windows has none.
bool HasWineRegistryKey() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine", 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

TEST(WineVersion, NamesWineExactlyWhenRunningUnderIt) {
  const auto& version = WineVersion();
  ASSERT_EQ(version.has_value(), HasWineRegistryKey());
  if (version) {
    EXPECT_TRUE(!version->empty() && std::isdigit(static_cast<unsigned char>(version->front()))) << *version;
  }
  EXPECT_EQ(&WineVersion(), &version);
}

TEST(Utf16, RoundTripsTextOutsideTheBasicPlane) {
  const std::string text = "Zo\xC3\xAB \xF0\x9F\x94\x91";  // "Zoë 🔑"
  EXPECT_EQ(ToWide(text).size(), 6u);
  EXPECT_EQ(ToUtf8(ToWide(text)), text);
}

}  // namespace
}  // namespace z7::base
