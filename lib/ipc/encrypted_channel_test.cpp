/*
 * Checks the sealed layout and the round trip, then the inputs that must be refused: altered
 * bytes, another key, plain text, a truncated frame and a key of the wrong length.
 */
#include "lib/ipc/encrypted_channel.h"

#include <gtest/gtest.h>

namespace z7::ipc {
namespace {

const std::vector<std::uint8_t> kKey(32, 0x11);

TEST(EncryptedChannelTest, SealsUnderFreshNoncesAndOpens) {
  auto channel = *NewEncryptedChannel(kKey);
  auto first = channel->Write("hello");
  auto second = channel->Write("hello");
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->size(), kNonceSize + 5 + kTagSize);
  // Equal bodies under one key must still differ in their nonces, since GCM breaks down when a
  // nonce repeats.
  EXPECT_NE(first->substr(0, kNonceSize), second->substr(0, kNonceSize));
  EXPECT_EQ(channel->Read(*first), "hello");
  EXPECT_EQ(channel->Read(*channel->Write("")), "");
}

TEST(EncryptedChannelTest, RefusesWhatDoesNotOpen) {
  auto channel = *NewEncryptedChannel(kKey);
  std::string sealed = *channel->Write("payload");
  std::string tampered = sealed;
  // Flips one bit of the first ciphertext byte, just past the nonce.
  tampered[kNonceSize] ^= 1;
  auto other = *NewEncryptedChannel(std::vector<std::uint8_t>(32, 0x22));

  EXPECT_FALSE(channel->Read(tampered).has_value());
  EXPECT_FALSE(other->Read(sealed).has_value());
  // An unencrypted request of 17 bytes, below the 28-byte minimum.
  EXPECT_FALSE(channel->Read(R"({"action":"echo"})").has_value());
  EXPECT_FALSE(channel->Read(sealed.substr(0, kNonceSize + kTagSize - 1)).has_value());
  EXPECT_FALSE(NewEncryptedChannel(std::vector<std::uint8_t>(31, 0)).has_value());
}

}  // namespace
}  // namespace z7::ipc
