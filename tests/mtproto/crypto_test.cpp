/*
 * Tests AES-CTR keystreams and the 64-byte init headers built on them by comparing each result
 * with a reference from testref or a fixed table. The cipher tests run from whole streams down to
 * single blocks, then to two streams applied to the same bytes. The init tests pair each side with
 * a test peer: a built client init goes through the parser, a generated upstream init goes to a
 * reference receiver, and payloads then cross both ways. Streams are stateful, so every comparison
 * needs both sides advanced by the same number of bytes, and most helpers here consume keystream
 * as they read it.
 */
#include "mtproto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "mtproto/reference.h"

namespace zelpor::mtproto {
namespace {

using testref::Bytes;
using testref::hex;

// The init tests cycle through these or index them with i % 3. Each tag is one byte repeated four
// times, so its value reads the same in either byte order.
constexpr std::uint32_t kTags[] = {0xEFEFEFEF, 0xEEEEEEEE, 0xDDDDDDDD};

// XOR with zero bytes leaves the bare keystream. The call also advances s by n, so some callers
// drop the result and use it only to move a stream forward.
Bytes keystream_of(AesCtrStream& s, std::size_t n) {
  Bytes out(n);
  s.apply(out);
  return out;
}

// Byte i is seed + 7 * i modulo 256. Seed 3 gives 3, 10, 17 and so on up to 220; seed 42 wraps at
// the end, its last byte being 259 - 256 = 3. As 7 is odd, the 32 bytes of one key all differ, so
// a key byte read from the wrong place changes the result.
std::array<std::uint8_t, 32> key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return k;
}

// ---- AES-256-CTR against the openssl command line --------------------------

TEST(AesCtrStream, KeystreamMatchesOpensslInUnevenPieces) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 16> iv;
  } cases[] = {
      {"plain", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      // The low 64 bits wrap after one block: the carry moves into byte 7.
      {"low-half-wraps", {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"carry-chain", {1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"all-ones",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // The low half just below the sign bit, and two blocks before its
      // wrap: the counters count unsigned across both.
      {"low-half-2^63-1",
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"low-half-2^64-2",
       {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
  };
  const auto key = key_from(3);
  // The running offsets are 1, 16, 33, 33, 64, 128, 131, 1131, 1147 and 1247. So pieces start and
  // end both on block boundaries and inside blocks, and the empty piece must leave the position at
  // 33.
  const std::size_t pieces[] = {1, 15, 17, 0, 31, 64, 3, 1000, 16, 100};
  std::size_t total = 0;
  for (auto p : pieces) total += p;
  for (const auto& c : cases) {
    // The reference produces the whole length in one go, while the stream under test gets there in
    // pieces.
    const Bytes expected = testref::openssl_ctr_keystream(key, c.iv, total);
    // A reference of the wrong length, such as an empty one, stops the test here instead of
    // showing up as a cipher mismatch.
    ASSERT_EQ(expected.size(), total) << c.name;
    AesCtrStream s(key, c.iv);
    Bytes got;
    for (auto p : pieces) {
      const Bytes part = keystream_of(s, p);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(hex(got), hex(expected)) << c.name;
    EXPECT_EQ(s.position(), total) << c.name;
  }
}

TEST(AesCtrStream, ApplyIsXorWithKeystream) {
  const auto key = key_from(9);
  // Only the first byte is 7; the other fifteen are zero.
  const std::array<std::uint8_t, 16> iv{7};
  // Two streams with the same key and iv are needed because apply moves the position: data_stream
  // could only supply the keystream after the bytes it has just encrypted.
  AesCtrStream ks(key, iv);
  AesCtrStream data_stream(key, iv);
  // 333 is 20 blocks and 13 bytes, so the last block is used only in part.
  Bytes data(333);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  Bytes encrypted = data;
  data_stream.apply(encrypted);
  const Bytes k = keystream_of(ks, data.size());
  for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(encrypted[i], data[i] ^ k[i]) << i;
}

TEST(AesCtrStream, CloneContinuesAtThePositionIndependently) {
  const auto key = key_from(42);
  const std::array<std::uint8_t, 16> ivs[] = {
      {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0, 0, 0, 0, 0, 0, 0, 5},
      {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},  // crosses the carry
      {1, 2, 3, 4, 5, 6, 7, 8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0},  // crosses the sign bit
  };
  for (const auto& iv : ivs) {
    // An iv ending in 0xF0 has 16 blocks left before its carry, which puts the crossing at byte
    // 256. From position 100 the next 200 bytes run over it, from 255 it comes after one byte, and
    // at 256 the clone is taken right on it. Positions such as 37 also leave a partly used block
    // for the clone to take over.
    for (std::size_t pos : {0u, 1u, 16u, 37u, 64u, 100u, 255u, 256u, 4096u, 4099u}) {
      AesCtrStream source(key, iv);
      keystream_of(source, pos);
      // The clone must come after the skip above, since it is expected to start at the source's
      // current position and not at zero.
      AesCtrStream twin = source.clone();
      EXPECT_EQ(twin.position(), pos);
      const Bytes from_twin = keystream_of(twin, 200);
      const Bytes from_source = keystream_of(source, 200);
      EXPECT_EQ(hex(from_twin), hex(from_source)) << "position " << pos;
      // Moving one does not move the other.
      keystream_of(twin, 5);
      EXPECT_EQ(source.position(), pos + 200);
    }
  }
}

TEST(AesCtrStream, MovedStreamKeepsItsPosition) {
  const auto key = key_from(1);
  const std::array<std::uint8_t, 16> iv{};
  AesCtrStream a(key, iv);
  AesCtrStream reference(key, iv);
  // 20 bytes end four bytes into the second block, so the move must carry over the rest of that
  // block as well as the counter.
  keystream_of(a, 20);
  // The reference takes the same steps without a move, as the stream a is not read again once b
  // has taken it over.
  keystream_of(reference, 20);
  AesCtrStream b(std::move(a));
  EXPECT_EQ(b.position(), 20u);
  EXPECT_EQ(hex(keystream_of(b, 50)), hex(keystream_of(reference, 50)));
}

// ---- the AES instructions against libcrypto --------------------------------

// Counter blocks that wrap the low 64 bits, and the whole 128 bits, within a
// few blocks.
constexpr std::array<std::uint8_t, 16> kCarryIvs[] = {
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0},
    {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF9},
    {1, 2, 3, 4, 5, 6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFA},
    // The low half at 2^63 - 1: a signed count would overflow in the next block.
    {1, 2, 3, 4, 5, 6, 7, 8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
};

// Each engine this CPU can run, through the block routine itself: one
// stream, and two streams with a pattern, for block counts around the
// routines' batch sizes; every result against libcrypto's keystreams.
TEST(AesCtrBlocks, EveryEngineOfThisCpuMatchesLibcrypto) {
  std::vector<core::aes::Engine> engines;
  // Two separate conditions, not an either-or: a CPU that reports Vaes512 is tested with both
  // engines, Vaes512 first, and one that reports another engine with AesNi alone.
  if (core::aes::cpu_engine() == core::aes::Engine::Vaes512) engines.push_back(core::aes::Engine::Vaes512);
  if (core::aes::cpu_engine() != core::aes::Engine::None) engines.push_back(core::aes::Engine::AesNi);
  if (engines.empty()) GTEST_SKIP() << "no AES instructions on this CPU";
  // The fixed seed repeats the same keys and data on each run, so a failing case can be
  // reproduced.
  std::mt19937_64 rng(5);
  const std::size_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 64, 100, 4099};
  for (const auto engine : engines) {
    for (const auto& iv : kCarryIvs) {
      for (const std::size_t blocks : counts) {
        const Bytes key_a = testref::random_bytes(rng, 32);
        const Bytes key_b = testref::random_bytes(rng, 32);
        std::array<std::uint8_t, 16> iv_b{};
        // The second stream's iv is the first one reversed and XORed with 0x5A, so the two
        // counters differ. For the iv ending in 0xF9, the first byte of iv_b is 0xF9 ^ 0x5A =
        // 0xA3.
        for (std::size_t i = 0; i < iv_b.size(); ++i) iv_b[i] = static_cast<std::uint8_t>(iv[15 - i] ^ 0x5A);
        const Bytes data = testref::random_bytes(rng, blocks * 16);
        std::array<std::uint8_t, 16> pattern{};
        for (auto& b : pattern) b = static_cast<std::uint8_t>(rng());
        // expand_key takes a span of exactly 32 bytes. Bytes has no fixed size, so the span is
        // built by hand and relies on the 32 requested from random_bytes.
        const auto keys_a = core::aes::expand_key(std::span<const std::uint8_t, 32>(key_a.data(), 32));
        const auto keys_b = core::aes::expand_key(std::span<const std::uint8_t, 32>(key_b.data(), 32));

        testref::RefCtr ref_a(key_a, iv);
        const Bytes one_expected = ref_a.apply_copy(data);
        Bytes one = data;
        auto counter = aes_ctr::counter_from_block(iv);
        // Source and destination are the same buffer here. The null pair leaves out the second
        // stream and the empty last argument leaves out the pattern.
        aes_ctr::xor_blocks(engine, one.data(), one.data(), blocks, {&keys_a, &counter}, {nullptr, nullptr},
                            {});
        ASSERT_EQ(hex(one), hex(one_expected)) << int(engine) << " blocks " << blocks << " iv " << hex(iv);

        // A fresh reference for the first key: ref_a has already moved past this data. It ends up
        // exactly `blocks` blocks in, which the check of the next block below depends on.
        testref::RefCtr ref_a2(key_a, iv);
        testref::RefCtr ref_b(key_b, iv_b);
        // XOR gives the same result in any order, so applying one reference after the other and
        // then the pattern equals a single combined pass.
        Bytes two_expected = ref_b.apply_copy(ref_a2.apply_copy(data));
        for (std::size_t i = 0; i < two_expected.size(); ++i) two_expected[i] ^= pattern[i % 16];
        // Out of place: the source stays as it was.
        Bytes two(data.size());
        // New counters from the ivs, because the one-stream run above has already moved its own
        // counter on.
        auto counter_a = aes_ctr::counter_from_block(iv);
        auto counter_b = aes_ctr::counter_from_block(iv_b);
        aes_ctr::xor_blocks(engine, two.data(), data.data(), blocks, {&keys_a, &counter_a},
                            {&keys_b, &counter_b}, pattern);
        ASSERT_EQ(hex(two), hex(two_expected)) << int(engine) << " blocks " << blocks << " iv " << hex(iv);

        // The counters moved on by exactly the blocks used: the next block
        // continues both streams.
        Bytes next(16);
        aes_ctr::xor_blocks(engine, next.data(), next.data(), 1, {&keys_a, &counter_a}, {nullptr, nullptr},
                            {});
        // The buffer was zero, so it now holds block number `blocks` of the first keystream,
        // counted from 0. With a count of 0 this is the very first block: an empty call must not
        // move the counter.
        ASSERT_EQ(hex(next), hex(ref_a2.apply_copy(Bytes(16)))) << int(engine) << " blocks " << blocks;
      }
    }
  }
}

// Two streams over the same bytes, in pieces of every size, with and
// without a mask, in place and copied, against two libcrypto streams: at the same offset within
// their blocks (one pass), and at different offsets (one stream after the
// other).
TEST(ApplyKeystreams, MatchesBothStreamsAppliedApart) {
  std::mt19937_64 rng(11);
  // 0 and 16 keep both streams at the same offset within a block. 5 and 37 do not, as 37 is two
  // blocks and 5 bytes.
  for (const std::size_t skew : {0u, 5u, 16u, 37u}) {
    for (const auto& iv : kCarryIvs) {
      const Bytes key_a = testref::random_bytes(rng, 32);
      const Bytes key_b = testref::random_bytes(rng, 32);
      AesCtrStream a(std::span<const std::uint8_t, 32>(key_a.data(), 32), iv);
      AesCtrStream b(std::span<const std::uint8_t, 32>(key_b.data(), 32), iv);
      testref::RefCtr ref_a(key_a, iv);
      testref::RefCtr ref_b(key_b, iv);
      // The second stream is `skew` bytes ahead.
      Bytes ahead(skew);
      // The scratch bytes are thrown away; the call only moves b forward, and the reference skips
      // the same distance to stay level.
      b.apply(ahead);
      ref_b.skip(skew);
      std::size_t round = 0;
      // The streams run on from piece to piece and are not restarted, so an error in the state
      // left by one piece also shows in the later ones.
      for (const std::size_t piece : {0u, 1u, 15u, 16u, 17u, 3u, 64u, 65535u, 65536u, 255u, 1000u, 13u}) {
        const Bytes data = testref::random_bytes(rng, piece);
        // Every other piece also takes a frame's mask, from its first byte.
        const AesCtrStream::Mask mask{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                      static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())};
        // The increment happens here, so the first piece is round 1 and the test below sees the
        // new value. Even rounds are masked and every third is copied: rounds 3 and 9 copy without
        // a mask, 6 and 12 copy with one, and the others work in place.
        const bool masked = ++round % 2 == 0;
        Bytes got = data;
        if (round % 3 == 0) {
          // Cleared first, so the expected bytes can only come from the copy and not from data
          // already in the buffer.
          got.assign(data.size(), 0);
          copy_through_keystreams(got.data(), data.data(), data.size(), a, b, masked ? &mask : nullptr);
        } else {
          apply_keystreams(got, a, b, masked ? &mask : nullptr);
        }
        Bytes expected = ref_b.apply_copy(ref_a.apply_copy(data));
        if (masked)
          for (std::size_t i = 0; i < expected.size(); ++i) expected[i] ^= mask[i % 4];
        ASSERT_EQ(hex(got), hex(expected)) << "skew " << skew << " piece " << piece << " iv " << hex(iv);
      }
      const Bytes tail_a(7), tail_b(7);
      // Each piece moves both streams by the same amount, so the lead of b stays at `skew` to the
      // end.
      EXPECT_EQ(a.position() + skew, b.position());
      EXPECT_EQ(hex(keystream_of(a, 7)), hex(ref_a.apply_copy(tail_a)));
      EXPECT_EQ(hex(keystream_of(b, 7)), hex(ref_b.apply_copy(tail_b)));
    }
  }
}

// ---- client inits built by a test-side client ------------------------------

TEST(ParseClientInit, EveryTagAndDcFromAClient) {
  std::mt19937_64 rng(1);
  const Bytes secret = testref::from_hex("0123456789abcdef0123456789abcdef");
  const std::int16_t dcs[] = {1, 2, 3, 4, 5, 203, -1, -2, -3, -4, -5, -203, 7, 0, 32767, -32768};
  for (auto tag : kTags) {
    for (auto dc : dcs) {
      auto client = testref::obfs2_sender(rng, tag, dc, secret);
      auto parsed = parse_client_init(client.wire, secret);
      // An ASSERT, since the lines below read through `parsed` and need it to hold a value.
      ASSERT_TRUE(parsed.ok()) << std::hex << tag << std::dec << " dc " << dc;
      EXPECT_EQ(static_cast<std::uint32_t>(parsed->transport), tag);
      EXPECT_EQ(parsed->dc_field, dc);
      // The init itself used up the first 64 bytes of the client-to-proxy stream, so payload
      // starts at 64. Nothing has been sent back yet, so the other direction starts at 0.
      EXPECT_EQ(parsed->decryptor.position(), 64u);
      EXPECT_EQ(parsed->encryptor.position(), 0u);

      // Client payload decrypts with the decryptor; our replies decrypt at the client.
      const Bytes payload = testref::random_bytes(rng, 77);
      Bytes wire = client.tx->apply_copy(payload);
      parsed->decryptor.apply(wire);
      EXPECT_EQ(hex(wire), hex(payload));
      Bytes reply = payload;
      parsed->encryptor.apply(reply);
      client.rx->apply(reply);
      EXPECT_EQ(hex(reply), hex(payload));
    }
  }
}

TEST(ParseClientInit, WrongSecretFailsTheTagCheck) {
  std::mt19937_64 rng(2);
  const Bytes secret = testref::from_hex("00112233445566778899aabbccddeeff");
  // Differs from `secret` in the last bit only, so a comparison or key derivation that ignored the
  // end of the secret would be caught.
  const Bytes other = testref::from_hex("00112233445566778899aabbccddeefe");
  for (int i = 0; i < 50; ++i) {
    auto client = testref::obfs2_sender(rng, kTags[i % 3], 2, secret);
    auto parsed = parse_client_init(client.wire, other);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), ClientInitError::UnknownTransportTag);
    // An empty secret must not work as a wildcard for an init made with a real one.
    EXPECT_EQ(parse_client_init(client.wire, {}).ok(), false);
  }
  EXPECT_EQ(client_init_error_text(ClientInitError::UnknownTransportTag), "unknown transport tag");
}

TEST(ParseClientInit, EmptySecretHashesTheKeyMaterial) {
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20; ++i) {
    auto hashed = testref::obfs2_sender(rng, 0xEEEEEEEE, -2, {}, /*hashed=*/true);
    auto parsed = parse_client_init(hashed.wire, {});
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->dc_field, -2);
    // The raw key material is not the key.
    auto raw = testref::obfs2_sender(rng, 0xEEEEEEEE, -2, {}, /*hashed=*/false);
    EXPECT_FALSE(parse_client_init(raw.wire, {}).ok());
  }
}

// ---- uplink inits -----------------------------------------------------------

TEST(GenerateUpstreamInit, MillionInitsAvoidForbiddenPrefixesAndDecode) {
  const std::int16_t dcs[] = {1, 2, 3, 4, 5, 203, -1, -2, -3, -4, -5, -203};
  for (int i = 0; i < 1'000'000; ++i) {
    const auto tag = static_cast<TransportTag>(kTags[i % 3]);
    // The tag changes with each i and the DC after every three, so 36 consecutive inits cover all
    // pairs of 3 tags and 12 DCs. For example, i = 0, 1, 2 pair DC 1 with each tag, and i = 3
    // moves on to DC 2.
    const std::int16_t dc = dcs[(i / 3) % std::size(dcs)];
    const UpstreamInit up = generate_upstream_init(tag, dc);
    const auto& b = up.init;
    std::uint32_t first = 0;
    // memcpy reads the word without alignment or aliasing trouble. The values compared below
    // consist of four equal bytes, so the host's byte order does not matter.
    std::memcpy(&first, b.data(), 4);
    std::uint32_t second = 0;
    std::memcpy(&second, b.data() + 4, 4);
    // One byte is enough to rule out an init here. Uniformly random bytes would start with 0xEF
    // about 3,906 times in a million (1,000,000 / 256), so this many rounds exercises the check
    // well. A given four-byte prefix would turn up only once in 2^32, which is why the
    // ForbiddenInitPrefix table tests those directly.
    ASSERT_NE(b[0], 0xEF);
    ASSERT_NE(std::memcmp(b.data(), "GET ", 4), 0);
    ASSERT_NE(std::memcmp(b.data(), "HEAD", 4), 0);
    ASSERT_NE(std::memcmp(b.data(), "POST", 4), 0);
    ASSERT_NE(std::memcmp(b.data(), "OPTI", 4), 0);
    ASSERT_NE(first, 0xDDDDDDDDu);
    ASSERT_NE(first, 0xEEEEEEEEu);
    ASSERT_FALSE(b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x01 && b[3] == 0x02);
    ASSERT_NE(second, 0u);
    const auto header = decode_obfuscated2_header(b);
    ASSERT_TRUE(header.has_value()) << i;
    ASSERT_EQ(header->transport, tag);
    // The sign of the DC carries the media flag and the absolute value the id: -203 decodes to id
    // 203 with is_media true.
    ASSERT_EQ(header->dc_id, dc < 0 ? -dc : dc);
    ASSERT_EQ(header->is_media, dc < 0);
  }
}

TEST(GenerateUpstreamInit, StreamsMatchThePeer) {
  std::mt19937_64 rng(4);
  for (auto tag : kTags) {
    UpstreamInit up = generate_upstream_init(static_cast<TransportTag>(tag), -203);
    // The mirror image of parse_client_init: here the proxy is the sender, so its encryptor has
    // spent 64 bytes on the init and its decryptor is still unused.
    EXPECT_EQ(up.encryptor.position(), 64u);
    EXPECT_EQ(up.decryptor.position(), 0u);
    // The peer gets nothing but the 64 init bytes and must derive both directions from them.
    auto peer = testref::obfs2_receiver(up.init);
    EXPECT_EQ(peer.tag, tag);
    EXPECT_EQ(peer.dc_field, -203);

    const Bytes payload = testref::random_bytes(rng, 150);
    Bytes sent = payload;
    up.encryptor.apply(sent);
    peer.rx->apply(sent);
    EXPECT_EQ(hex(sent), hex(payload));
    Bytes back = peer.tx->apply_copy(payload);
    up.decryptor.apply(back);
    EXPECT_EQ(hex(back), hex(payload));
  }
}

// Pairs most kinds of forbidden start with a near miss that must pass, such as "GETX" or a last
// byte of 0xED. The last two rows cover the second word: four zero bytes at offsets 4 to 7 forbid
// an init whatever comes before them, and a single nonzero byte there lifts the ban.
TEST(ForbiddenInitPrefix, Table) {
  struct Case {
    std::array<std::uint8_t, 8> head;
    bool forbidden;
  } cases[] = {
      {{0xEF, 1, 2, 3, 4, 5, 6, 7}, true},
      {{'G', 'E', 'T', ' ', 1, 1, 1, 1}, true},
      {{'G', 'E', 'T', 'X', 1, 1, 1, 1}, false},
      {{'H', 'E', 'A', 'D', 1, 1, 1, 1}, true},
      {{'P', 'O', 'S', 'T', 1, 1, 1, 1}, true},
      {{'O', 'P', 'T', 'I', 1, 1, 1, 1}, true},
      {{0xDD, 0xDD, 0xDD, 0xDD, 1, 1, 1, 1}, true},
      {{0xEE, 0xEE, 0xEE, 0xEE, 1, 1, 1, 1}, true},
      {{0xEE, 0xEE, 0xEE, 0xED, 1, 1, 1, 1}, false},
      {{0x16, 0x03, 0x01, 0x02, 1, 1, 1, 1}, true},
      {{0x16, 0x03, 0x01, 0x03, 1, 1, 1, 1}, false},
      {{1, 2, 3, 4, 0, 0, 0, 0}, true},
      {{1, 2, 3, 4, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 64> init{};
    // The 56 bytes after the head are the same in every row, so only the head can decide the
    // result.
    std::fill(init.begin(), init.end(), 0x55);
    std::copy(c.head.begin(), c.head.end(), init.begin());
    EXPECT_EQ(is_forbidden_init_prefix(init), c.forbidden) << hex(c.head);
  }
}

// Four bytes decide: "OPTI" alone counts as a request, while "GET" without its space is too short.
// The match is case sensitive, and PUT is not among the accepted methods.
TEST(IsHttpRequest, FourByteMethodPrefixes) {
  struct Case {
    std::string text;
    bool http;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", true},
      {"HEAD / HTTP/1.1", true},
      {"POST /x HTTP/1.1", true},
      {"OPTIONS * HTTP/1.1", true},
      {"OPTI", true},
      {"GETX random", false},
      {"GET", false},
      {"PUT / HTTP/1.1", false},
      {"get / HTTP/1.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string padded = c.text;
    // The span carries the exact text length, so the short and empty rows test the length check
    // and not bytes beyond the text.
    EXPECT_EQ(is_http_request(std::span(reinterpret_cast<const std::uint8_t*>(padded.data()), padded.size())),
              c.http)
        << c.text;
  }
}

// ---- secret-less decode and DC rewrite ----------------------------------------

TEST(DecodeObfuscated2Header, AcceptsDcs1To5And203Only) {
  std::mt19937_64 rng(5);
  // `expected` holds the DC id and the media flag, or nothing where the decoder must refuse the
  // field. -32768 is the edge case for taking the absolute value, because 32768 does not fit in 16
  // bits.
  struct Case {
    std::int16_t dc_field;
    std::optional<std::pair<int, bool>> expected;
  } cases[] = {
      {1, {{1, false}}},  {5, {{5, false}}},   {203, {{203, false}}},  {-203, {{203, true}}},
      {-3, {{3, true}}},  {0, std::nullopt},   {6, std::nullopt},      {204, std::nullopt},
      {-6, std::nullopt}, {202, std::nullopt}, {-32768, std::nullopt},
  };
  for (auto tag : kTags) {
    for (const auto& c : cases) {
      auto init = testref::obfs2_sender(rng, tag, c.dc_field, {}, /*hashed=*/false);
      const auto header = decode_obfuscated2_header(init.wire);
      ASSERT_EQ(header.has_value(), c.expected.has_value()) << c.dc_field;
      // Both sides agree that there is no header, so there is nothing to compare, and reading
      // either optional would be invalid.
      if (!header) continue;
      EXPECT_EQ(header->dc_id, c.expected->first);
      EXPECT_EQ(header->is_media, c.expected->second);
      EXPECT_EQ(static_cast<std::uint32_t>(header->transport), tag);
    }
  }
}

TEST(DecodeObfuscated2Header, ShortOrUntaggedInitGivesNothing) {
  std::mt19937_64 rng(6);
  auto init = testref::obfs2_sender(rng, 0xEFEFEFEF, 2, {}, false);
  EXPECT_FALSE(decode_obfuscated2_header(std::span(init.wire).first(63)).has_value());
  EXPECT_FALSE(decode_obfuscated2_header({}).has_value());
  // The same init decodes when whole, which shows that the 63-byte prefix above was refused for
  // its length alone.
  EXPECT_TRUE(decode_obfuscated2_header(init.wire).has_value());
  // This tag differs from 0xEFEFEFEF in its lowest bit only.
  auto bad = testref::obfs2_sender(rng, 0xEFEFEFEE, 2, {}, false);
  EXPECT_FALSE(decode_obfuscated2_header(bad.wire).has_value());
  // Longer input: only the first 64 bytes count.
  Bytes longer(init.wire.begin(), init.wire.end());
  longer.resize(100, 0xAA);
  EXPECT_TRUE(decode_obfuscated2_header(longer).has_value());
}

TEST(RetargetObfuscated2Header, RewritesOnlyTheDcField) {
  std::mt19937_64 rng(7);
  for (auto tag : kTags) {
    auto init = testref::obfs2_sender(rng, tag, 2, {}, false);
    // DC 2 is 0x0002 and -4 is 0xFFFC, so both bytes of the field change. The other 62 can stay as
    // they are because CTR encrypts each byte separately by XOR, and a change at offsets 60 and 61
    // does not spread.
    const Bytes out = retarget_obfuscated2_header(init.wire, -4);
    ASSERT_EQ(out.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i)
      if (i != 60 && i != 61) {
        EXPECT_EQ(out[i], init.wire[i]) << i;
      }
    const auto header = decode_obfuscated2_header(out);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->dc_id, 4);
    EXPECT_TRUE(header->is_media);
    EXPECT_EQ(static_cast<std::uint32_t>(header->transport), tag);
    // The reference receiver reads the signed field directly, so the rewrite does not rest on the
    // project's own decoder alone.
    auto peer = testref::obfs2_receiver(std::span<const std::uint8_t, 64>(out.data(), 64));
    EXPECT_EQ(peer.dc_field, -4);
  }
}

TEST(RetargetObfuscated2Header, ShortInputIsCopiedUnchanged) {
  EXPECT_TRUE(retarget_obfuscated2_header({}, 2).empty());
  // One byte short of a full init: the input must come back at its own length, neither padded to
  // 64 nor altered.
  const Bytes short_init(63, 0x42);
  EXPECT_EQ(retarget_obfuscated2_header(short_init, 2), short_init);
}

}  // namespace
}  // namespace zelpor::mtproto
