#define OPENSSL_SUPPRESS_DEPRECATED
// The fixed multiplier is RFC 5054's k for group 3 taken with SHA-256, recomputed here with
// OpenSSL from the group's own numbers.
#include "lib/ipc/handler/sign_in_params.h"

#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/srp.h>

#include <gtest/gtest.h>

namespace z7::ipc::handler {
namespace {

TEST(SignInParamsTest, MultiplierIsSha256OfModulusAndPaddedGenerator) {
  const SRP_gN* group = SRP_get_default_gN("2048");
  ASSERT_NE(group, nullptr);
  const int size = BN_num_bytes(group->N);
  std::vector<unsigned char> input(2 * size);
  BN_bn2binpad(group->N, input.data(), size);
  BN_bn2binpad(group->g, input.data() + size, size);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);

  EXPECT_EQ(SignInMultiplier(), srp::Number::FromBytes(digest));
  EXPECT_EQ(kSignInMultiplierHex.size(), 63u);
  EXPECT_EQ(BN_num_bits(SignInMultiplier().get()), 251);  // below 2^252
  EXPECT_EQ(BN_cmp(SignInGroup().n.get(), group->N), 0);
}

}  // namespace
}  // namespace z7::ipc::handler
