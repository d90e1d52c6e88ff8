/*
 * Checks that PacketSplitter cuts a client's decrypted byte stream into one message per transport
 * packet, and stops cutting once the framing breaks. SplitHarness passes plaintext through client
 * encryption, the decryptor and encryptor that transcrypt_buffer drives around the splitter, and
 * the uplink's decryption. These cipher streams keep their positions between calls, so reads must
 * be fed in order and each message decrypted once. The last test calls the two buffer functions
 * directly and compares ciphertext instead.
 */
#include <gtest/gtest.h>

#include <random>

#include "mtproto/crypto.h"
#include "mtproto/reference.h"

namespace zelpor::mtproto {
namespace {

using testref::Bytes;

// A client encrypting its transport stream, the splitter between the
// client's decryptor and the uplink's encryptor, and the uplink decrypting
// each message: what goes in and comes out is compared as plaintext.
class SplitHarness {
 public:
  // Each key and IV pair starts two streams that must advance in step: client_tx_ with decryptor_,
  // and encryptor_ with uplink_rx_. A byte skipped or applied twice on one side garbles everything
  // after it.
  explicit SplitHarness(PacketSplitter splitter)
      : splitter_(std::move(splitter)),
        client_tx_(kClientKey, kClientIv),
        decryptor_(kClientKey, kClientIv),
        encryptor_(kUplinkKey, kUplinkIv),
        uplink_rx_(kUplinkKey, kUplinkIv) {}

  // Plays one read from the client and returns the messages it completed. An unfinished packet
  // stays in splitter_ for a later feed() or flush(), so the result may be empty.
  std::vector<Bytes> feed(const Bytes& plain) {
    const Bytes wire = client_tx_.apply_copy(plain);
    batch_.clear();
    transcrypt_buffer(splitter_, wire, decryptor_, encryptor_, batch_);
    return drain();
  }

  std::optional<Bytes> flush() {
    // crypt_buffer appends to the batch, so without the clear drain() would run old messages
    // through uplink_rx_ again, at the wrong position.
    batch_.clear();
    if (!crypt_buffer(splitter_, encryptor_, batch_)) return std::nullopt;
    auto out = drain();
    EXPECT_EQ(out.size(), 1u);
    return out.front();
  }

  const PacketSplitter& splitter() const { return splitter_; }
  const AesCtrStream& decryptor() const { return decryptor_; }
  const AesCtrStream& encryptor() const { return encryptor_; }

 private:
  // Call once per filled batch: uplink_rx_ moves on by each message's length and cannot decrypt
  // the same batch twice.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < batch_.size(); ++i) out.push_back(uplink_rx_.apply_copy(batch_[i]));
    return out;
  }

  // The two sides use different keys, so bytes left under the client's key would not decrypt to
  // the expected plaintext.
  static constexpr std::array<std::uint8_t, 32> kClientKey = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  static constexpr std::array<std::uint8_t, 16> kClientIv = {9, 8, 7};
  static constexpr std::array<std::uint8_t, 32> kUplinkKey = {0xA0, 0xB0, 0xC0};
  static constexpr std::array<std::uint8_t, 16> kUplinkIv = {0xFF, 0xEE};

  PacketSplitter splitter_;
  testref::RefCtr client_tx_;
  AesCtrStream decryptor_;
  AesCtrStream encryptor_;
  testref::RefCtr uplink_rx_;
  MessageBatch batch_;
};

// Byte i is seed + i modulo 256: filled(3, 255) gives 255, 0, 1.
Bytes filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length word is written little-endian and is independent of the payload, so a test can set
// its top bit or declare more than it sends. 0x80000010 becomes 10 00 00 80.
Bytes intermediate_packet(std::uint32_t length_word, std::size_t payload, std::uint8_t seed = 1) {
  Bytes p = {static_cast<std::uint8_t>(length_word), static_cast<std::uint8_t>(length_word >> 8),
             static_cast<std::uint8_t>(length_word >> 16), static_cast<std::uint8_t>(length_word >> 24)};
  const Bytes body = filled(payload, seed);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// The first byte counts 4-byte words while payload counts bytes, so the caller must match them:
// 0x05 goes with 20.
Bytes abridged_short(std::uint8_t first, std::size_t payload, std::uint8_t seed = 2) {
  return cat({{first}, filled(payload, seed)});
}

// The word count takes three little-endian bytes after the marker: 0x100 words give 7F 00 01 00
// and a body of 1024 bytes.
Bytes abridged_long(std::uint32_t words, std::uint8_t marker = 0x7F, std::uint8_t seed = 3) {
  return cat({{marker, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8),
               static_cast<std::uint8_t>(words >> 16)},
              filled(4 * std::size_t{words}, seed)});
}

// expected[r] lists what read r must release, headers included, and is empty where that read
// completes no packet.
struct SplitCase {
  const char* name;
  TransportTag transport;
  std::vector<Bytes> reads;
  std::vector<std::vector<Bytes>> expected;  // messages per read
  bool passthrough_after;
};

TEST(PacketSplitter, Table) {
  const Bytes a1 = abridged_short(0x05, 20);
  // The top bit is a flag outside the length: 0x85 still means 5 words, and the message must keep
  // the flag.
  const Bytes a_ack = abridged_short(0x85, 20);
  const Bytes a_long = abridged_long(0x100);
  const Bytes a_long_ack = abridged_long(2, 0xFF);
  const Bytes i1 = intermediate_packet(0x80000010, 16);
  const Bytes i2 = intermediate_packet(8, 8, 9);
  const Bytes bad_zero = intermediate_packet(0, 0);
  // One byte above 16 MiB. With just 10 payload bytes present, the header alone has to trigger the
  // fallback.
  const Bytes too_long = intermediate_packet(0x1000001, 10);
  // Abridged framing would read the first byte, 77, as a 308-byte packet and hold these 30 bytes
  // back. Their immediate release in the last case shows that cutting has stopped.
  const Bytes tail = filled(30, 77);

  // The abridged limit applies to bytes, not words: 7F 01 00 40 declares 0x400001 words, or
  // 16,777,220 bytes, 4 above 16 MiB.
  const std::vector<SplitCase> cases = {
      {"abridged short", TransportTag::Abridged, {a1}, {{a1}}, false},
      {"abridged quick-ack flag ignored", TransportTag::Abridged, {a_ack}, {{a_ack}}, false},
      {"abridged long form", TransportTag::Abridged, {a_long}, {{a_long}}, false},
      {"abridged long form with 0xFF", TransportTag::Abridged, {a_long_ack}, {{a_long_ack}}, false},
      {"abridged long header split",
       TransportTag::Abridged,
       {Bytes(a_long.begin(), a_long.begin() + 2), Bytes(a_long.begin() + 2, a_long.end())},
       {{}, {a_long}},
       false},
      {"abridged 0x00 is a framing error",
       TransportTag::Abridged,
       {cat({{0x00}, tail})},
       {{cat({{0x00}, tail})}},
       true},
      {"abridged 0x80 is a framing error",
       TransportTag::Abridged,
       {cat({{0x80}, tail})},
       {{cat({{0x80}, tail})}},
       true},
      {"abridged long length 0", TransportTag::Abridged, {abridged_long(0)}, {{abridged_long(0)}}, true},
      {"abridged long length above 16 MiB",
       TransportTag::Abridged,
       {Bytes{0x7F, 0x01, 0x00, 0x40}},
       {{Bytes{0x7F, 0x01, 0x00, 0x40}}},
       true},
      {"intermediate quick-ack length", TransportTag::Intermediate, {i1}, {{i1}}, false},
      {"padded intermediate", TransportTag::PaddedIntermediate, {cat({i1, i2})}, {{i1, i2}}, false},
      {"intermediate in three pieces",
       TransportTag::Intermediate,
       {Bytes(i1.begin(), i1.begin() + 3), Bytes(i1.begin() + 3, i1.begin() + 10),
        Bytes(i1.begin() + 10, i1.end())},
       {{}, {}, {i1}},
       false},
      {"intermediate length 0",
       TransportTag::Intermediate,
       {cat({bad_zero, tail})},
       {{cat({bad_zero, tail})}},
       true},
      {"intermediate length above 16 MiB is refused before it arrives",
       TransportTag::Intermediate,
       {too_long},
       {{too_long}},
       true},
      {"packets before a framing error go out whole",
       TransportTag::Intermediate,
       {cat({i1, i2, bad_zero, tail})},
       {{i1, i2, cat({bad_zero, tail})}},
       true},
      {"framing error with a partly pending packet",
       TransportTag::Intermediate,
       {Bytes(i1.begin(), i1.begin() + 2), cat({Bytes(i1.begin() + 2, i1.end()), bad_zero})},
       {{}, {i1, bad_zero}},
       true},
      {"passthrough stays for good",
       TransportTag::Abridged,
       {cat({{0x00}, tail}), a1, tail},
       {{cat({{0x00}, tail})}, {a1}, {tail}},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, since passthrough does not reset and the streams must start at 0.
    SplitHarness h{PacketSplitter(c.transport)};
    ASSERT_EQ(c.reads.size(), c.expected.size());
    for (std::size_t r = 0; r < c.reads.size(); ++r)
      EXPECT_EQ(h.feed(c.reads[r]), c.expected[r]) << "read " << r;
    EXPECT_EQ(h.splitter().passthrough(), c.passthrough_after);
    // Pending bytes are decrypted but not yet encrypted, so the decryptor leads by exactly that
    // many.
    EXPECT_EQ(h.decryptor().position(), h.encryptor().position() + h.splitter().pending_size());
  }
}

TEST(PacketSplitter, TwoPacketsAndHalfThenFlush) {
  const Bytes p1 = intermediate_packet(12, 12, 1);
  const Bytes p2 = intermediate_packet(20, 20, 2);
  const Bytes p3 = intermediate_packet(40, 40, 3);
  // The 4-byte header and 18 of the 40 payload bytes.
  const Bytes half(p3.begin(), p3.begin() + 22);
  SplitHarness h{PacketSplitter(TransportTag::Intermediate)};
  EXPECT_EQ(h.feed(cat({p1, p2, half})), (std::vector<Bytes>{p1, p2}));
  EXPECT_EQ(h.splitter().pending_size(), half.size());
  EXPECT_EQ(h.flush(), half);
  EXPECT_EQ(h.splitter().pending_size(), 0u);
  EXPECT_EQ(h.flush(), std::nullopt);
  // Flushing a partial packet is not a framing error, so it must not switch cutting off.
  EXPECT_FALSE(h.splitter().passthrough());
}

TEST(PacketSplitter, EmptyReadMovesNothing) {
  SplitHarness h{PacketSplitter(TransportTag::Abridged)};
  EXPECT_TRUE(h.feed({}).empty());
  EXPECT_EQ(h.decryptor().position(), 0u);
  EXPECT_EQ(h.encryptor().position(), 0u);
}

TEST(PacketSplitter, PacketOfExactly16MiBPayloadFallsBackOnceComplete) {
  // 4 + 16 MiB bytes: the length is allowed, the whole packet is not.
  const Bytes big = intermediate_packet(kMaxTransportPacket, kMaxTransportPacket, 5);
  SplitHarness h{PacketSplitter(TransportTag::Intermediate)};
  // All but the last byte: the splitter must go on waiting, as the declared length is within the
  // limit.
  const std::size_t first = big.size() - 1;
  EXPECT_TRUE(h.feed(Bytes(big.begin(), big.begin() + first)).empty());
  EXPECT_FALSE(h.splitter().passthrough());
  EXPECT_EQ(h.feed(Bytes(big.begin() + first, big.end())), std::vector<Bytes>{big});
  EXPECT_TRUE(h.splitter().passthrough());
}

TEST(PacketSplitter, EachTransportCutsItsOwnFraming) {
  const Bytes p = intermediate_packet(8, 8);
  for (auto transport : {TransportTag::Intermediate, TransportTag::PaddedIntermediate}) {
    SplitHarness h{PacketSplitter(transport)};
    EXPECT_EQ(h.feed(cat({p, p})), (std::vector<Bytes>{p, p}));
  }
  SplitHarness abridged{PacketSplitter(TransportTag::Abridged)};
  const Bytes a = abridged_short(0x02, 8);
  EXPECT_EQ(abridged.feed(cat({a, a})), (std::vector<Bytes>{a, a}));
}

// Random packet sizes cut by random reads: every message is one packet, in
// order, whatever the read boundaries.
TEST(PacketSplitter, RandomReadBoundaries) {
  // A fixed seed and plain modulo arithmetic make a failing sequence repeat on the next run.
  std::mt19937_64 rng(11);
  for (auto transport :
       {TransportTag::Abridged, TransportTag::Intermediate, TransportTag::PaddedIntermediate}) {
    std::vector<Bytes> packets;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
      // At least one word, because a zero length is a framing error. Every tenth packet may reach
      // 120,000 bytes, more than the largest read, while the others stay within 800, so many fit
      // in one read.
      const std::size_t words = 1 + rng() % (i % 10 == 0 ? 30000 : 200);
      // 127 words already need the long form, since 0x7F is its marker.
      Bytes p = transport == TransportTag::Abridged
                    ? (words < 0x7F ? abridged_short(static_cast<std::uint8_t>(words), 4 * words, i)
                                    : abridged_long(static_cast<std::uint32_t>(words), 0x7F, i))
                    : intermediate_packet(static_cast<std::uint32_t>(4 * words), 4 * words, i);
      stream.insert(stream.end(), p.begin(), p.end());
      packets.push_back(std::move(p));
    }
    SplitHarness h{PacketSplitter(transport)};
    std::vector<Bytes> got;
    for (std::size_t at = 0; at < stream.size();) {
      // At least 1 byte, so the loop advances, and at most what is left of the stream.
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 70000);
      for (auto& m : h.feed(Bytes(stream.begin() + at, stream.begin() + at + n))) got.push_back(std::move(m));
      at += n;
    }
    EXPECT_EQ(got.size(), packets.size());
    EXPECT_TRUE(got == packets);
    EXPECT_FALSE(h.splitter().passthrough());
  }
}

// The SOCKS5 relay re-encrypts with a twin of the decryptor: the uplink
// gets exactly the client's bytes, one message per packet.
TEST(PacketSplitter, TwinStreamReproducesTheClientBytes) {
  const std::array<std::uint8_t, 32> key = {5, 5, 5};
  const std::array<std::uint8_t, 16> iv = {6, 6};
  testref::RefCtr client(key, iv);
  client.skip(64);
  AesCtrStream decryptor(key, iv);
  Bytes init(64);
  decryptor.apply(init);
  // Clone after the 64 init bytes and before any packet: the twin must start at the keystream
  // offset where the client's data starts, or its output would differ from the wire.
  AesCtrStream twin = decryptor.clone();

  // The third packet declares 8 bytes but carries 3, so it stays pending: two messages come out
  // first, and the flush adds the 7-byte rest as the third.
  const Bytes plain =
      cat({intermediate_packet(16, 16), intermediate_packet(4, 4), intermediate_packet(8, 3)});
  const Bytes wire = client.apply_copy(plain);
  PacketSplitter splitter(TransportTag::Intermediate);
  MessageBatch batch;
  transcrypt_buffer(splitter, wire, decryptor, twin, batch);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(crypt_buffer(splitter, twin, batch));
  ASSERT_EQ(batch.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < batch.size(); ++i)
    joined.insert(joined.end(), batch[i].begin(), batch[i].end());
  // Same keystream at the same offsets, so re-encryption must restore all 35 wire bytes.
  EXPECT_EQ(joined, wire);
}

}  // namespace
}  // namespace zelpor::mtproto
