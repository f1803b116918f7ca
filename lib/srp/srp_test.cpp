#define OPENSSL_SUPPRESS_DEPRECATED
#include "lib/srp/srp.h"

#include <openssl/bn.h>
#include <openssl/sha.h>
#include <openssl/srp.h>

#include <string>

#include <gtest/gtest.h>

#include "test/support/result_assertions.h"

namespace z7::srp {
namespace {

// Calls OpenSSL's one-shot function, so that expected digests do not pass through internal::Hash,
// which the engine uses.
Bytes Sha256(const Bytes& data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Group& Group3() { return *GetGroup(kSignInGroup); }

// The verifier v = g^x mod N, computed here with OpenSSL rather than by the engine.
Number Verifier(const Number& x) {
  Number v;
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_mod_exp(v.get(), Group3().g.get(), x.get(), Group3().n.get(), ctx), 1);
  BN_CTX_free(ctx);
  return v;
}

// The x that NewClient uses by default and that NewServer's verifier is made from, so the two
// agree unless a test passes another x.
const Number& PasswordKey() {
  static const Number x = *NumberFromString("0x 5E3C 2A41 9B0D 77F1 C6E8 0A93 21D4 B87F 03AA 6C19");
  return x;
}

TEST(NumberTest, FromStringDropsSpacesAndOneLeadingPrefix) {
  for (std::string_view text : {"0x1F", "1F", "1 F", " 0x 1f "}) {
    std::optional<Number> n = NumberFromString(text);
    ASSERT_OK(n) << text;
    EXPECT_EQ(*n, Number(31)) << text;
  }
  for (std::string_view text : {"", "0x", "0x0x1F", "1G", "-1"}) {
    EXPECT_FALSE(NumberFromString(text).has_value()) << text;
  }
}

TEST(NumberTest, ByteFormIsMinimalBigEndian) {
  EXPECT_EQ(Number().ToBytes(), Bytes{});
  // The two leading zero bytes do not survive the round trip: the value is 258, whose shortest
  // form is {1, 2}.
  EXPECT_EQ(Number::FromBytes(Bytes{0, 0, 1, 2}).ToBytes(), (Bytes{1, 2}));
  EXPECT_EQ(Number(0x0102).ToBytes(), (Bytes{1, 2}));
}

// The table is checked against OpenSSL's own copy of the RFC 5054 groups.
TEST(GroupTest, TableHoldsTheRfc5054Groups) {
  struct Row {
    int key;
    const char* openssl_id;
    std::string label;
    // The group's own figure, before generateMySecret raises it to kMinSecretSize.
    int exponent_size;
  };
  for (const Row& row :
       {Row{3, "2048", "5054A2048", 27}, Row{4, "3072", "5054A3072", 32}, Row{5, "4096", "5054A4096", 38},
        Row{6, "6144", "5054A6144", 43}, Row{7, "8192", "5054A8192", 48}}) {
    const Group* group = GetGroup(row.key);
    ASSERT_NE(group, nullptr) << row.key;
    const SRP_gN* reference = SRP_get_default_gN(row.openssl_id);
    ASSERT_NE(reference, nullptr);
    EXPECT_EQ(BN_cmp(group->n.get(), reference->N), 0) << row.key;
    EXPECT_EQ(BN_cmp(group->g.get(), reference->g), 0) << row.key;
    EXPECT_EQ(group->Label, row.label);
    EXPECT_EQ(group->ExponentSize, row.exponent_size);
  }
  // Keys just outside the table's range of 3 to 7, and zero.
  for (int key : {0, 1, 2, 8}) EXPECT_EQ(GetGroup(key), nullptr) << key;
  // Peer values are checked against the group's modulus alone because it is prime.
  EXPECT_EQ(BN_check_prime(Group3().n.get(), nullptr, nullptr), 1);
  EXPECT_TRUE(HasPrimeModulus(Group3()));
  // Equal numbers are not enough: a copy of a table group does not count as one, so IsPublicValid
  // would take the gcd path for it.
  EXPECT_FALSE(HasPrimeModulus(Group{Group3().g, Group3().n, "copy", 27}));
}

TEST(SrpTest, NewFailsWithoutWhatThisSideNeeds) {
  // k and the ephemeral secret are made without trouble here; makeB is the step that refuses the
  // zero verifier.
  auto no_verifier = newSRP(true, &Group3(), Number());
  ASSERT_FALSE(no_verifier.has_value());
  EXPECT_EQ(no_verifier.error().message(), "v must be known before B can be calculated");
  // A verifier of N (or a multiple) makes the shared secret 0 whatever the password.
  EXPECT_FALSE(IsVerifierUsable(Group3(), Group3().n));
  EXPECT_FALSE(newSRP(true, &Group3(), Group3().n).has_value());
  EXPECT_TRUE(IsVerifierUsable(Group3(), Verifier(PasswordKey())));

  // No k is passed, so makeLittleK is the first step to need the group, and its error is the one
  // that comes back.
  auto no_group = newSRP(true, nullptr, Verifier(PasswordKey()));
  ASSERT_FALSE(no_group.has_value());
  EXPECT_EQ(no_group.error().message(), "group not set");
}

// 0, N and multiples of N are refused, and the exchange stays spoiled afterwards.
TEST(SrpTest, PeerValueSharingAFactorWithTheModulusSpoilsTheExchange) {
  const Number& n = Group3().n;
  Number two_n;
  ASSERT_EQ(BN_lshift1(two_n.get(), n.get()), 1);
  for (bool is_server : {true, false}) {
    for (const Number& bad : {Number(), n, two_n}) {
      auto srp = newSRP(is_server, &Group3(), is_server ? Verifier(PasswordKey()) : PasswordKey());
      ASSERT_OK(srp);
      auto set = srp->SetOthersPublic(bad);
      ASSERT_FALSE(set.has_value());
      EXPECT_EQ(set.error().message(), "invalid public exponent");
      auto key = srp->Key();
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), "we've got bad data");
    }
  }
}

// Outside the table the modulus may be composite: a value sharing a factor with it is refused.
TEST(SrpTest, PeerValueSharingAFactorWithACompositeModulusIsRefused) {
  const Group composite{Number(2), Number(3 * 1000003), "composite", 27};
  auto srp = newSRP(true, &composite, Number(5));
  ASSERT_OK(srp);
  EXPECT_FALSE(srp->IsPublicValid(Number(3 * 7)));
  EXPECT_TRUE(srp->IsPublicValid(Number(22)));
}

// Builds matching servers and clients; each call draws a new ephemeral secret, so two clients have
// different public values.
class ExchangeTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kIdentity = "alice@example.com";
  // The leading zero byte matters: the salt is hashed as raw bytes, and treating it as a number
  // would drop that byte.
  const Bytes salt_ = {0x00, 0x9a, 0x11, 0x42, 0x07, 0xfe};

  SRP NewServer(const Number* k = nullptr) { return *newSRP(true, &Group3(), Verifier(PasswordKey()), k); }
  SRP NewClient(const Number& x = PasswordKey()) { return *newSRP(false, &Group3(), x); }
};

TEST_F(ExchangeTest, ServerKeyIsCachedAndProofNeedsIt) {
  SRP server = NewServer();
  SRP client = NewClient();

  auto early = server.M(salt_, kIdentity);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), "don't try to prove anything before you have the key");
  auto no_a = server.Key();
  ASSERT_FALSE(no_a.has_value());
  EXPECT_EQ(no_a.error().message(), "failed to calculate u: both A and B must be known to calculate u");

  ASSERT_OK(server.SetOthersPublic(client.EphemeralPublic()));
  auto first = server.Key();
  ASSERT_OK(first);
  EXPECT_EQ(first->size(), kKeySize);
  EXPECT_EQ(*server.Key(), *first);
}

// Both roles agree on K and on both proofs; the client's k is pinned by handing the server
// a k computed here as H(N | g) with g in its one-byte form.
TEST_F(ExchangeTest, RolesAgreeOnKeyAndProofs) {
  const Number k = Number::FromBytes(Sha256(Concat({Group3().n.ToBytes(), Bytes{0x02}})));
  SRP server = NewServer(&k);
  SRP client = NewClient();
  ASSERT_OK(server.SetOthersPublic(client.EphemeralPublic()));
  ASSERT_OK(client.SetOthersPublic(server.EphemeralPublic()));

  auto server_key = server.Key();
  auto client_key = client.Key();
  ASSERT_TRUE(server_key.has_value() && client_key.has_value());
  EXPECT_EQ(*server_key, *client_key);

  Bytes m = *server.M(salt_, kIdentity);
  auto early_proof = client.ClientProof();
  ASSERT_FALSE(early_proof.has_value());
  EXPECT_EQ(early_proof.error().message(), "don't construct client proof until server is proved");
  ASSERT_TRUE(client.GoodServerProof(salt_, kIdentity, m));

  Bytes proof = *client.ClientProof();
  Bytes short_proof(proof.begin(), proof.end() - 1);
  Bytes flipped = proof;
  flipped.back() ^= 0x01;
  EXPECT_FALSE(server.GoodClientProof(short_proof));
  EXPECT_FALSE(server.GoodClientProof(flipped));
  EXPECT_TRUE(server.GoodClientProof(proof));
  EXPECT_EQ(*server.Key(), *client_key);
}

TEST_F(ExchangeTest, WrongPasswordGivesNoAgreement) {
  SRP server = NewServer();
  SRP client = NewClient(Number(12345));
  ASSERT_OK(server.SetOthersPublic(client.EphemeralPublic()));
  ASSERT_OK(client.SetOthersPublic(server.EphemeralPublic()));
  EXPECT_NE(*server.Key(), *client.Key());
  Bytes m = *server.M(salt_, kIdentity);
  EXPECT_FALSE(client.GoodServerProof(salt_, kIdentity, m));
  EXPECT_FALSE(client.ClientProof().has_value());
}

// An A below 2^2040 has a zero top byte in the modulus' length; the proofs hash it one byte
// shorter. M and the client proof are recomputed here from the public values and K.
TEST_F(ExchangeTest, ProofsHashMinimalFormsOfShortPublicValues) {
  std::optional<SRP> client;
  for (int attempt = 0; attempt < 20000 && !client; ++attempt) {
    SRP candidate = NewClient();
    if (candidate.EphemeralPublic().ToBytes().size() < Group3().n.ToBytes().size())
      client.emplace(std::move(candidate));
  }
  ASSERT_OK(client) << "no short A drawn";
  SRP server = NewServer();
  ASSERT_OK(server.SetOthersPublic(client->EphemeralPublic()));
  const auto server_key = server.Key();
  const Bytes key(server_key->begin(), server_key->end());

  Bytes group_hash = Sha256(Group3().n.ToBytes());
  const Bytes g_hash = Sha256(Group3().g.ToBytes());
  for (size_t i = 0; i < group_hash.size(); ++i) group_hash[i] ^= g_hash[i];
  const Bytes a = client->EphemeralPublic().ToBytes();
  const Bytes expected_m = Sha256(
      Concat({Sha256(group_hash), Sha256(ToBytes(kIdentity)), salt_, a, server.EphemeralPublic().ToBytes(), key}));
  EXPECT_EQ(*server.M(salt_, kIdentity), expected_m);
  EXPECT_TRUE(server.GoodClientProof(Sha256(Concat({a, expected_m, key}))));
}

}  // namespace
}  // namespace z7::srp
