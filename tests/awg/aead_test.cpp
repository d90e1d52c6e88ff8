// ChaCha20-Poly1305, HChaCha20 and XChaCha20-Poly1305 against RFC 8439,
// the XChaCha draft and libsodium.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "awg/primitives/aead.h"
#include "awg/primitives/hchacha20.h"
#include "core/random.h"
#include "awg/test_bytes.h"

namespace zelpor::awg {
namespace {

using test::bytes_of;
using test::hex_of;

// At 114 bytes the text fills one 64-byte ChaCha20 block and 50 bytes of a second, so the fixed
// vectors also cover a partial block.
const std::string kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

std::vector<uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The key of both published AEAD vectors below: i = 0 gives 0x80 and i = 31 gives 0x9f.
std::array<uint8_t, 32> key_80_to_9f() {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  return key;
}

TEST(ChaCha20Poly1305, Rfc8439Section282) {
  const AeadKey key(key_80_to_9f());
  // This nonce starts with 07, while aead_nonce puts four zero bytes first, so no counter can
  // produce it and the bytes are copied in directly.
  AeadNonce nonce{};
  const auto nonce_bytes = bytes_of("070000004041424344454647");
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  const auto aad = bytes_of("50515253c0c1c2c3c4c5c6c7");
  std::vector<uint8_t> buffer = text_bytes(kSunscreen);
  std::array<uint8_t, kAeadTagLen> tag{};
  ASSERT_TRUE(aead_seal_in_place(key, nonce, aad, buffer, tag).ok());
  EXPECT_EQ(hex_of(buffer),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb"
            "69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6"
            "75945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex_of(tag), "1ae10b594f09e26a7e902ecbd0600691");

  // Sealing in place returns the tag separately, but opening expects ciphertext and tag as one
  // run, so the tag is appended first. The opened result covers the plaintext without the tag.
  buffer.insert(buffer.end(), tag.begin(), tag.end());
  auto opened = aead_open_in_place(key, nonce, aad, buffer);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), kSunscreen);
}

TEST(ChaCha20Poly1305, NonceIsFourZeroBytesAndTheCounterLittleEndian) {
  // The counter's lowest byte, 08, comes right after the four zero bytes and its highest, 01,
  // comes last. A seal and open that shared a wrong byte order would still agree with each other,
  // so only a fixed string can pin the layout.
  EXPECT_EQ(hex_of(aead_nonce(0x0102030405060708ull)), "000000000807060504030201");
}

TEST(ChaCha20Poly1305, EveryFailureIsUnspecified) {
  const AeadKey key(key_80_to_9f());
  EXPECT_EQ(aead_error_text(AeadError::Unspecified), "Unspecified");
  // Too short for a tag.
  const std::vector<uint8_t> fifteen(15);
  auto short_open = aead_open(key, 0, {}, fifteen);
  ASSERT_FALSE(short_open.ok());
  EXPECT_EQ(aead_error_text(short_open.error()), "Unspecified");
  // A tag alone opens to the empty plaintext.
  auto empty = aead_seal(key, 7, {}, {});
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), kAeadTagLen);
  auto opened_empty = aead_open(key, 7, {}, *empty);
  ASSERT_TRUE(opened_empty.ok());
  EXPECT_TRUE(opened_empty->empty());
  // Wrong counter, wrong associated data, a flipped bit: refused, and the
  // in-place buffer holds no unauthenticated plaintext afterwards.
  const std::vector<uint8_t> ad = {1, 2, 3};
  auto sealed = aead_seal(key, 9, ad, text_bytes(kSunscreen));
  ASSERT_TRUE(sealed.ok());
  EXPECT_FALSE(aead_open(key, 8, ad, *sealed).ok());
  EXPECT_FALSE(aead_open(key, 9, {}, *sealed).ok());
  std::vector<uint8_t> flipped = *sealed;
  // Byte 5 lies in the ciphertext, well before the tag in the last 16 bytes.
  flipped[5] ^= 0x01;
  auto refused = aead_open_in_place(key, aead_nonce(9), ad, flipped);
  ASSERT_FALSE(refused.ok());
  // The place of the tag is wiped too: 114 + 16 = 130 zero bytes, with the length unchanged.
  EXPECT_EQ(flipped, std::vector<uint8_t>(sealed->size(), 0));
  // Opening the same sealed bytes with the right counter and data shows that the refusals came
  // from the changed inputs and not from a bad seal. It also covers the entry point that takes raw
  // key bytes.
  auto good = aead_open_with_key(key_80_to_9f(), 9, ad, *sealed);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, text_bytes(kSunscreen));
}

// A thread's cipher context keeps its last key: keys and directions that
// take turns, and a refused open in between, still give libsodium's bytes.
TEST(ChaCha20Poly1305, KeysAndDirectionsTakingTurnsOnOneThread) {
  // sodium_init returns 1 when the library is already initialised and -1 on failure, so a test
  // that runs later in the same process must accept both 0 and 1.
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, 32> a{}, b{};
  core::random_bytes(a);
  core::random_bytes(b);
  // The copy is a separate object with the same key, so sealing with it must match key_a even
  // though key_b was used in between.
  const AeadKey key_a(a), key_b(b), copy_of_a = key_a;
  const auto reference = [](const std::array<uint8_t, 32>& key, uint64_t counter,
                            const std::vector<uint8_t>& message) {
    // libsodium writes the ciphertext followed by the 16-byte tag, the same layout that aead_seal
    // is expected to return.
    std::vector<uint8_t> out(message.size() + 16);
    unsigned long long len = 0;
    const AeadNonce nonce = aead_nonce(counter);
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, message.data(), message.size(), nullptr, 0,
                                              nullptr, nonce.data(), key.data());
    return out;
  };
  const std::vector<uint8_t> message = text_bytes(kSunscreen);
  // The order of calls is what is being tested: seal with a, b and a's copy, then a refused open
  // with b, then opens with a and b. A context that kept the wrong key or direction from the call
  // before would give other bytes or refuse a good message.
  for (uint64_t counter = 0; counter < 3; ++counter) {
    auto sealed_a = aead_seal(key_a, counter, {}, message);
    auto sealed_b = aead_seal(key_b, counter, {}, message);
    auto sealed_copy = aead_seal(copy_of_a, counter, {}, message);
    ASSERT_TRUE(sealed_a.ok() && sealed_b.ok() && sealed_copy.ok());
    EXPECT_EQ(*sealed_a, reference(a, counter, message));
    EXPECT_EQ(*sealed_b, reference(b, counter, message));
    EXPECT_EQ(*sealed_copy, *sealed_a);
    EXPECT_FALSE(aead_open(key_b, counter, {}, *sealed_a).ok());
    auto opened_a = aead_open(key_a, counter, {}, *sealed_a);
    auto opened_b = aead_open(key_b, counter, {}, *sealed_b);
    ASSERT_TRUE(opened_a.ok() && opened_b.ok());
    EXPECT_EQ(*opened_a, message);
    EXPECT_EQ(*opened_b, message);
  }
}

TEST(HChaCha20, XChaChaDraftVector) {
  std::array<uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  const auto nonce = bytes_of("000000090000004a0000000031415927");
  // The 32 hex digits above make exactly the 16 bytes that the fixed-extent span claims.
  EXPECT_EQ(hex_of(hchacha20(key, std::span<const uint8_t, 16>(nonce.data(), 16)).bytes()),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XChaCha20Poly1305, XChaChaDraftVector) {
  const auto key = key_80_to_9f();
  const auto nonce = bytes_of("404142434445464748494a4b4c4d4e4f5051525354555657");
  // The extent is a promise that nothing here checks: the hex string must decode to at least 24
  // bytes, or the span would reach past the vector.
  const std::span<const uint8_t, 24> n(nonce.data(), 24);
  const auto aad = bytes_of("50515253c0c1c2c3c4c5c6c7");
  auto sealed = xchacha20poly1305_seal(key, n, aad, text_bytes(kSunscreen));
  ASSERT_TRUE(sealed.ok());
  // The first three pieces are the 114 bytes of ciphertext and the last is the 16-byte tag.
  EXPECT_EQ(hex_of(*sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
            "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
            "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  auto opened = xchacha20poly1305_open(key, n, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, text_bytes(kSunscreen));
}

TEST(XChaCha20Poly1305, OneBitOfTheNonceChangedFails) {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 24> nonce{};
  core::random_bytes(key);
  core::random_bytes(nonce);
  const std::vector<uint8_t> message = {1, 2, 3, 4, 5};
  auto sealed = xchacha20poly1305_seal(key, nonce, {}, message);
  ASSERT_TRUE(sealed.ok());
  // XChaCha20 feeds nonce bytes 0 to 15 to HChaCha20 to derive a subkey and puts bytes 16 to 23
  // into the inner nonce. The four positions are the first and last byte of each part, so a part
  // that was ignored or cut short would show up as an open that succeeds.
  for (std::size_t byte : {0u, 15u, 16u, 23u}) {
    auto changed = nonce;
    changed[byte] ^= 0x01;
    auto opened = xchacha20poly1305_open(key, changed, {}, *sealed);
    ASSERT_FALSE(opened.ok()) << byte;
    EXPECT_EQ(aead_error_text(opened.error()), "Unspecified");
  }
}

TEST(HChaCha20, EqualsLibsodiumOnRandomInputs) {
  ASSERT_GE(sodium_init(), 0);
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> nonce{};
    core::random_bytes(key);
    core::random_bytes(nonce);
    std::array<uint8_t, 32> reference{};
    // A null constant selects the standard ChaCha constant in libsodium.
    crypto_core_hchacha20(reference.data(), nonce.data(), key.data(), nullptr);
    EXPECT_EQ(hex_of(hchacha20(key, nonce).bytes()), hex_of(reference));
  }
}

TEST(XChaCha20Poly1305, EqualsLibsodiumOnRandomInputs) {
  ASSERT_GE(sodium_init(), 0);
  for (int round = 0; round < 200; ++round) {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 24> nonce{};
    core::random_bytes(key);
    core::random_bytes(nonce);
    // Random lengths exercise Poly1305's padding to 16 bytes for the message and the associated
    // data independently, and the longer messages run over several 64-byte cipher blocks.
    std::vector<uint8_t> message(core::random_in_range(0, 300)), ad(core::random_in_range(0, 40));
    core::random_bytes(message);
    core::random_bytes(ad);
    std::vector<uint8_t> reference(message.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long reference_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(reference.data(), &reference_len, message.data(),
                                               message.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                               key.data());
    // The call reports how many bytes it wrote, and only those are compared.
    reference.resize(reference_len);
    auto sealed = xchacha20poly1305_seal(key, nonce, ad, message);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hex_of(*sealed), hex_of(reference));
    // Opens libsodium's output instead of our own, so the open is checked even in a round where
    // the two seals differ.
    auto opened = xchacha20poly1305_open(key, nonce, ad, reference);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, message);
  }
}

}  // namespace
}  // namespace zelpor::awg
