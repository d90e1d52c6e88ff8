// X25519 against RFC 7748 and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "core/random.h"
#include "awg/primitives/x25519.h"
#include "awg/rfc7748_keys.h"
#include "awg/test_bytes.h"

namespace zelpor::awg {
namespace {

using test::bytes_of;
using test::hex_of;

// Decodes a key written as hex, byte 0 first, which is the least significant byte in X25519's
// little-endian form. The copy runs for as many bytes as were decoded, so the text may hold at
// most 32 of them; a shorter one leaves the high bytes zero.
std::array<uint8_t, 32> key_of(const std::string& hex) {
  const auto bytes = bytes_of(hex);
  std::array<uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string x25519_hex(const std::string& scalar, const std::string& u) {
  return hex_of(x25519(key_of(scalar), key_of(u)).bytes());
}

TEST(X25519, Rfc7748Section52Vectors) {
  EXPECT_EQ(x25519_hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                       "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  EXPECT_EQ(x25519_hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                       "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// Feeds each result back in as the next scalar, with the previous scalar as the next u, so an
// arithmetic slip in any round spoils the value expected after round 1000.
TEST(X25519, Rfc7748Section52Iterations) {
  std::array<uint8_t, 32> k = key_of("0900000000000000000000000000000000000000000000000000000000000000");
  std::array<uint8_t, 32> u = k;
  for (int i = 1; i <= 1000; ++i) {
    const Key32 result = x25519(k, u);
    // The old scalar has to move to u before the result overwrites k; in the other order both
    // would hold the result and the chain would miss the expected values.
    u = k;
    std::copy(result.bytes().begin(), result.bytes().end(), k.begin());
    if (i == 1) {
      EXPECT_EQ(hex_of(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex_of(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// Both directions are compared with a fixed secret, not just with each other, since two results
// that are wrong in the same way would still agree.
TEST(X25519, Rfc7748Section61DiffieHellman) {
  const auto alice = key_of(test::kAlicePrivateHex);
  const auto bob = key_of(test::kBobPrivateHex);
  const PublicKey alice_public = x25519_public_key(alice);
  const PublicKey bob_public = x25519_public_key(bob);
  EXPECT_EQ(hex_of(alice_public), test::kAlicePublicHex);
  EXPECT_EQ(hex_of(bob_public), test::kBobPublicHex);
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(hex_of(x25519(alice, bob_public).bytes()), shared);
  EXPECT_EQ(hex_of(x25519(bob, alice_public).bytes()), shared);
}

TEST(X25519, BitTwoHundredFiftyFiveOfUIsIgnored) {
  auto scalar = key_of("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto u = key_of("e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc");
  auto high = u;
  // Byte 31 of this u is 0x4c, so it becomes 0xcc here, and the mask on the next line changes
  // nothing. The two inputs differ in bit 255 alone.
  high[31] |= 0x80;
  u[31] &= 0x7F;
  EXPECT_EQ(x25519(scalar, u), x25519(scalar, high));
}

// The prime p is 2^255 - 19, whose little-endian form starts with 0xed; 0xed + 9 = 0xf6 gives the
// first byte of p + 9.
TEST(X25519, NonCanonicalUIsReduced) {
  // p + 9 encodes the base point 9 once reduced.
  auto p_plus_9 = key_of("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto nine = key_of("0900000000000000000000000000000000000000000000000000000000000000");
  auto scalar = key_of(test::kAlicePrivateHex);
  EXPECT_EQ(x25519(scalar, p_plus_9), x25519(scalar, nine));
  // Packing reduces fully: p itself packs to 0, p - 1 stays.
  std::array<uint8_t, 32> out{};
  fe_pack(out, fe_unpack(key_of("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  EXPECT_EQ(hex_of(out), std::string(64, '0'));
  // The largest value already in reduced form, which catches a packing step that subtracts p once
  // too often.
  const auto p_minus_1 = key_of("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  fe_pack(out, fe_unpack(p_minus_1));
  EXPECT_EQ(out, p_minus_1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reference result from OpenSSL. A failed step is recorded as a test failure and the caller still
// gets an array, so its own comparison runs too.
std::array<uint8_t, 32> openssl_x25519(const std::array<uint8_t, 32>& scalar,
                                       const std::array<uint8_t, 32>& u) {
  Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), 32));
  std::array<uint8_t, 32> out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.get(), nullptr);
  // On input the room in the buffer, on return the number of bytes written.
  std::size_t len = out.size();
  // The chain stops at the first failing call, and the order matters: the context must be
  // initialised for derivation before it takes the peer key. Holding the outcome in a flag lets
  // the context be freed on every path.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  EVP_PKEY_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// The scalars go in unclamped, so the results match only if x25519 clamps them itself as OpenSSL
// does.
TEST(X25519, EqualsOpenSslOnRandomInputs) {
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, 32> scalar{}, u{};
    core::random_bytes(scalar);
    core::random_bytes(u);
    u[31] &= 0x7F;  // OpenSSL masks bit 255 as well; keep the inputs identical
    EXPECT_EQ(hex_of(x25519(scalar, u).bytes()), hex_of(openssl_x25519(scalar, u)));
  }
}

TEST(X25519, PublicKeyEqualsOpenSsl) {
  for (int round = 0; round < 50; ++round) {
    std::array<uint8_t, 32> scalar{};
    core::random_bytes(scalar);
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
    std::array<uint8_t, 32> reference{};
    std::size_t len = reference.size();
    // OpenSSL derives the public key from the private one alone. If this assertion ends the test
    // early, the smart pointer still frees the key.
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(key.get(), reference.data(), &len), 1);
    EXPECT_EQ(x25519_public_key(scalar), reference);
  }
}

}  // namespace
}  // namespace zelpor::awg
