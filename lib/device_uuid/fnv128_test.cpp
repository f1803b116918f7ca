// The hash against the published FNV-1 128-bit test vectors, and the UUID made from it.
#include "lib/device_uuid/fnv128.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/device_uuid/collect.h"

namespace z7::device_uuid {
namespace {

std::string Hex(const std::array<uint8_t, 16>& digest) { return fmt::format("{:02x}", fmt::join(digest, "")); }

TEST(Fnv1Hash128, MatchesThePublishedVectors) {
  // FNV-1, not FNV-1a: for "a" the 1a variant gives d228cb696f1a8caf78912b704e4a8964.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", "6c62272e07bb014262b821756295c58d"},       {"a", "d228cb69101a8caf78912b704e4a141e"},
      {"ab", "0880945aeeab1be95aa073305526c088"},     {"abc", "a68bb2a4348b5822836dbc78c6aee73b"},
      {"foobar", "7896bfea9c3c64bf6dc58353d2c293aa"},
  };
  for (const auto& [input, digest] : vectors) EXPECT_EQ(Hex(Fnv1Hash128(input)), digest) << "'" << input << "'";
}

TEST(MergeWithPrefix, HashesPrefixAndUuidIntoALowerCaseUuid) {
  constexpr std::string_view kBios = "4c4c4544-0042-3510-8052-b4c04f4e3232";
  EXPECT_EQ(MergeWithPrefix("", kBios), kBios);
  EXPECT_EQ(MergeWithPrefix("ACME-LAB", kBios), "28f3d4e7-f518-dbdd-27e2-c92add2b9ecc");
}

}  // namespace
}  // namespace z7::device_uuid
