#include "lib/crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

#include "lib/base/encoding.h"

namespace z7::crypto {
namespace {

Bytes FromHex(std::string_view hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

TEST(AesGcmTest, OpensPublishedTestVectorsLaidOutAsNonceCiphertextTag) {
  // Test cases 2, 3 and 14 of McGrew and Viega, "The Galois/Counter Mode of Operation".
  struct Vector {
    std::string_view key, nonce, plaintext, ciphertext, tag;
  };
  const Vector vectors[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
       "57ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac"
       "973d58e091473f5985",
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
  };
  for (const Vector& v : vectors) {
    const Bytes sealed = FromHex(std::string(v.nonce) + std::string(v.ciphertext) + std::string(v.tag));
    const auto opened = Decrypt(sealed, FromHex(v.key));
    ASSERT_OK(opened);
    EXPECT_EQ(base::HexEncode(*opened), v.plaintext);
  }
}

TEST(AesGcmTest, SealedDataRoundTripsForEveryKeyLengthAndIs28BytesLonger) {
  const std::string plaintext = "-----BEGIN RSA PRIVATE KEY-----";
  for (size_t key_size : {16u, 24u, 32u}) {
    const Bytes key(key_size, 0x42);
    const auto sealed = Encrypt(AsBytes(plaintext), key);
    ASSERT_OK(sealed);
    EXPECT_EQ(sealed->size(), plaintext.size() + 28);
    const auto opened = Decrypt(*sealed, key);
    ASSERT_OK(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
    EXPECT_NE(Encrypt(AsBytes(plaintext), key).value(), *sealed) << "every seal takes a fresh nonce";
  }
}

TEST(AesGcmTest, EveryFlippedByteAndEveryShortInputFailsToDecrypt) {
  const Bytes key(32, 7);
  const Bytes sealed = Encrypt(AsBytes("master key"), key).value();
  for (size_t i = 0; i < sealed.size(); ++i) {
    Bytes damaged = sealed;
    damaged[i] ^= 0x01;
    const auto opened = Decrypt(damaged, key);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
    EXPECT_TRUE(opened.error().message().starts_with("failed to decrypt (")) << opened.error().message();
  }
  for (size_t n = 0; n < kNonceSize + kTagSize; ++n) {
    EXPECT_FALSE(Decrypt(ByteView(sealed.data(), n), key).has_value()) << n;
  }
  EXPECT_TRUE(Decrypt(ByteView(sealed.data(), 28), key).error().message().starts_with("failed to decrypt ("));
}

TEST(AesGcmTest, KeysOfOtherLengthsAreRefused) {
  for (size_t key_size : {0u, 15u, 17u, 31u, 33u, 64u}) {
    const Bytes key(key_size, 1);
    const auto sealed = Encrypt(AsBytes("x"), key);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(sealed.error().message().starts_with("failed to new cipher (")) << key_size;
    EXPECT_TRUE(Decrypt(Bytes(40, 0), key).error().message().starts_with("failed to new cipher ("));
  }
}

}  // namespace
}  // namespace z7::crypto
