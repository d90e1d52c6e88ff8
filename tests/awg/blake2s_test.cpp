// BLAKE2s, HMAC-BLAKE2s and the key derivation against RFC 7693, OpenSSL
// and Python's hashlib and hmac modules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>
#include <vector>

#include "awg/primitives/blake2s.h"
#include "core/random.h"
#include "awg/protocol/noise.h"
#include "awg/test_bytes.h"

namespace zelpor::awg {
namespace {

using test::bytes_of;
using test::hex_of;

// Byte i is step * i + offset modulo 256, the cast doing the reduction: pattern(3, 7, 1) gives 1,
// 8, 15. The Python programs below build their inputs with the same formula, so the step and
// offset must be changed in both places.
std::vector<uint8_t> pattern(std::size_t n, unsigned step, unsigned offset) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(step * i + offset);
  return out;
}

// The size of the output span selects the digest length. BLAKE2s mixes that length into its
// initial state, so a 16-byte digest is not the start of the 32-byte one.
std::string digest_hex(std::span<const uint8_t> key, std::span<const uint8_t> data, std::size_t len) {
  std::vector<uint8_t> out(len);
  blake2s(key, data, out);
  return hex_of(out);
}

// A trailing newline adds no empty line, and empty output gives an empty vector. Callers therefore
// assert the line count before they index.
std::vector<std::string> python_lines(const std::string& program) {
  std::istringstream in(test::python_output(program));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Blake2s, Rfc7693Digests) {
  const std::string abc = "abc";
  EXPECT_EQ(hex_of(blake2s_hash(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 3))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(hex_of(blake2s_hash({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// RFC 7693 Appendix E: the BLAKE2s self-test's grand hash over digests of
// every output length 16, 20, 28, 32 and input length, unkeyed and keyed.
void selftest_sequence(std::span<uint8_t> out, uint32_t seed) {
  // A Fibonacci-style generator that relies on unsigned wraparound modulo 2^32, with the top byte
  // of each sum as output. The same seed always gives the same bytes, so no input needs to be
  // stored.
  uint32_t a = 0xDEAD4BAD * seed;
  uint32_t b = 1;
  for (auto& byte : out) {
    const uint32_t t = a + b;
    a = b;
    b = t;
    byte = static_cast<uint8_t>(t >> 24);
  }
}

TEST(Blake2s, Rfc7693AppendixESelfTest) {
  // Takes in 4 * 6 * 2 = 48 digests, 1152 bytes in all. Their order counts as much as their
  // content: the unkeyed digest goes in before the keyed one for each pair of lengths.
  Blake2s grand(32);
  for (std::size_t out_len : {16u, 20u, 28u, 32u}) {
    for (std::size_t in_len : {0u, 3u, 64u, 65u, 255u, 1024u}) {
      std::vector<uint8_t> in(in_len), key(out_len), md(out_len);
      selftest_sequence(in, static_cast<uint32_t>(in_len));
      blake2s({}, in, md);
      grand.update(md);
      // The key is as long as the digest and is seeded with that length, as the message is seeded
      // with its own.
      selftest_sequence(key, static_cast<uint32_t>(out_len));
      blake2s(key, in, md);
      grand.update(md);
    }
  }
  Hash32 result;
  grand.finish(result);
  EXPECT_EQ(hex_of(result), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, KeyedDigestsEqualPythonHashlib) {
  const std::vector<std::string> lines = python_lines(
      "import hashlib\n"
      "for k in (1, 16, 32):\n"
      "  key = bytes((7 * i + 1) % 256 for i in range(k))\n"
      "  for n in (0, 1, 63, 64, 65):\n"
      "    data = bytes((3 * i + 5) % 256 for i in range(n))\n"
      "    for size in (32, 16, 1):\n"
      "      print(hashlib.blake2s(data, key=key, digest_size=size).hexdigest())\n");
  // Has to stop the test on a mismatch, because the loops below index lines without a bounds
  // check.
  ASSERT_EQ(lines.size(), 3u * 5u * 3u) << "python3 with hashlib is needed";
  // Walks the lines in the order they were printed, so the loops must nest as in the program: key
  // length, then data length, then digest size.
  std::size_t i = 0;
  for (std::size_t k : {1u, 16u, 32u}) {
    const auto key = pattern(k, 7, 1);
    // Lengths 63, 64 and 65 surround the 64-byte block. A message of exactly 64 bytes must have
    // its only block compressed as the final one, not as a full block followed by an empty one.
    for (std::size_t n : {0u, 1u, 63u, 64u, 65u}) {
      const auto data = pattern(n, 3, 5);
      for (std::size_t size : {32u, 16u, 1u}) {
        EXPECT_EQ(digest_hex(key, data, size), lines[i++]) << "key " << k << " data " << n;
      }
    }
  }
}

TEST(Blake2s, EqualsOpenSslOnRandomInputs) {
  // Fetched once for all rounds; the fetch hands over a reference, which is released after the
  // loop.
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  ASSERT_NE(md, nullptr);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(core::random_in_range(0, 700));
    core::random_bytes(data);
    unsigned char reference[32];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), reference, &len, md, nullptr), 1);
    EXPECT_EQ(hex_of(blake2s_hash(data)), hex_of(std::span(reference, len))) << data.size();
  }
  EVP_MD_free(md);
}

TEST(Blake2s, IncrementalUpdatesInAnyPiecesGiveTheSameDigest) {
  std::vector<uint8_t> data(300);
  core::random_bytes(data);
  const Hash32 whole = blake2s_hash(data);
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 128u}) {
    Blake2s h(32);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last piece may be shorter: pieces of 7 cover 294 bytes in 42 updates and leave 6 for
      // the last. Sizes around 64 leave the internal block just short of full, exactly full or
      // just over.
      h.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    }
    Hash32 out;
    h.finish(out);
    EXPECT_EQ(out, whole) << piece;
  }
}

TEST(Blake2s, OutputLengthAndKeyLengthAreInvariants) {
  // One byte above the limit of 32 for both the digest and the key; first(0) below gives the other
  // invalid digest length.
  std::vector<uint8_t> out(33), key(33);
  EXPECT_DEATH(blake2s({}, {}, std::span(out).first(0)), "assertion failed: out_len > 0 && out_len <= 32");
  EXPECT_DEATH(blake2s({}, {}, out), "assertion failed: out_len > 0 && out_len <= 32");
  // The expected text is a regular expression, so the parentheses are escaped. The output here is
  // a valid 32 bytes, which leaves the key as the only cause of the abort.
  EXPECT_DEATH(blake2s(key, {}, std::span(out).first(32)), "assertion failed: key.len\\(\\) <= 32");
}

TEST(HmacBlake2s, EqualsPythonHmac) {
  const std::vector<std::string> lines = python_lines(
      "import hashlib, hmac\n"
      "for k in (0, 1, 32, 64, 65, 100):\n"
      "  key = bytes((5 * i + 3) % 256 for i in range(k))\n"
      "  for n in (0, 1, 64, 100):\n"
      "    msg = bytes((11 * i + 2) % 256 for i in range(n))\n"
      "    print(hmac.new(key, msg, hashlib.blake2s).hexdigest())\n");
  ASSERT_EQ(lines.size(), 6u * 4u);
  std::size_t i = 0;
  // HMAC pads keys of up to 64 bytes with zeros to the block size and hashes longer ones first, so
  // 64 and 65 fall on either side of that rule.
  for (std::size_t k : {0u, 1u, 32u, 64u, 65u, 100u}) {
    for (std::size_t n : {0u, 1u, 64u, 100u}) {
      EXPECT_EQ(hex_of(hmac_blake2s(pattern(k, 5, 3), pattern(n, 11, 2)).bytes()), lines[i++])
          << "key " << k << " data " << n;
    }
  }
}

TEST(HmacBlake2s, LongKeyIsReplacedByItsHash) {
  // 65 bytes is the shortest key that exceeds the 64-byte block.
  const auto key = pattern(65, 1, 0);
  const auto data = pattern(10, 1, 9);
  EXPECT_EQ(hmac_blake2s(key, data), hmac_blake2s(blake2s_hash(key), data));
}

TEST(Kdf, ChainEqualsPythonHmacAndSharesItsPrefix) {
  // The program spells out the chain: t0 is keyed by the chaining key, and each output is an HMAC
  // under t0 of the previous output followed by a counter byte, with the first taking the counter
  // byte alone.
  const std::vector<std::string> lines = python_lines(
      "import hashlib, hmac\n"
      "h = lambda k, m: hmac.new(k, m, hashlib.blake2s).digest()\n"
      "c = bytes(range(32))\n"
      "for data in (b\"\", bytes(range(40))):\n"
      "  t0 = h(c, data); t1 = h(t0, bytes([1])); t2 = h(t0, t1 + bytes([2])); t3 = h(t0, t2 + bytes([3]))\n"
      "  print(t1.hex(), t2.hex(), t3.hex())\n");
  ASSERT_EQ(lines.size(), 2u);
  const auto chaining = pattern(32, 1, 0);
  const std::span<const uint8_t, 32> c(chaining.data(), 32);
  const std::vector<uint8_t> inputs[] = {{}, pattern(40, 1, 0)};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto three = kdf3(c, inputs[i]);
    EXPECT_EQ(hex_of(three[0].bytes()) + " " + hex_of(three[1].bytes()) + " " + hex_of(three[2].bytes()),
              lines[i]);
    const auto two = kdf2(c, inputs[i]);
    // kdf2 and kdf1 stop the same chain earlier, so their outputs must be the leading ones of
    // kdf3.
    EXPECT_EQ(two[0], three[0]);
    EXPECT_EQ(two[1], three[1]);
    EXPECT_EQ(kdf1(c, inputs[i]), three[0]);
  }
}

TEST(MixHash, IsTheHashOfTheConcatenation) {
  const Hash32 h = blake2s_hash(pattern(5, 1, 1));
  const auto data = pattern(70, 3, 0);
  // The joined input is 32 + 70 = 102 bytes, so the data crosses the first block boundary at byte
  // 64.
  std::vector<uint8_t> joined(h.begin(), h.end());
  joined.insert(joined.end(), data.begin(), data.end());
  EXPECT_EQ(mix_hash(h, data), blake2s_hash(joined));
}

std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(NoiseStrings, SeedTheHandshakeAsPythonComputesIt) {
  const std::vector<std::string> lines = python_lines(
      "import hashlib\n"
      "c = hashlib.blake2s(b\"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s\").digest()\n"
      "print(c.hex())\n"
      "print(hashlib.blake2s(c + b\"WireGuard v1 zx2c4 Jason@zx2c4.com\").hexdigest())\n");
  ASSERT_EQ(lines.size(), 2u);
  // Guards against a terminating NUL being counted as part of the name, which would change both
  // hashes below.
  EXPECT_EQ(kNoiseConstruction.size(), 37u);
  const Hash32 chaining_key = blake2s_hash(bytes(kNoiseConstruction));
  EXPECT_EQ(hex_of(chaining_key), lines[0]);
  // The first handshake hash is the chaining key mixed with the identifier, so this line also
  // depends on the check before it.
  EXPECT_EQ(hex_of(mix_hash(chaining_key, bytes(kNoiseIdentifier))), lines[1]);
  EXPECT_EQ(kLabelMac1.size(), 8u);
  EXPECT_EQ(kLabelCookie.size(), 8u);
}

}  // namespace
}  // namespace zelpor::awg
