// Transport data: payload lengths and padding, counters and their limits,
// the replay window, trimming, and batches.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/random.h"
#include "awg/protocol/ip_packet.h"
#include "awg/protocol/transport.h"
#include "core/byte_order.h"

namespace zelpor::awg {
namespace {

struct KeyPair {
  std::unique_ptr<TransportKeys> initiator;  // sends to the responder
  std::unique_ptr<TransportKeys> responder;
};

KeyPair key_pair(const AwgTimers& initiator_limits = {}, const AwgTimers& responder_limits = {}) {
  std::array<uint8_t, 32> a{}, b{};
  core::random_bytes(a);
  core::random_bytes(b);
  return {transport_keys_new(a, b, 1, 2, initiator_limits, true),
          transport_keys_new(b, a, 2, 1, responder_limits, false)};
}

std::vector<uint8_t> ipv4_packet(std::size_t len, std::size_t total_length, uint8_t first = 0x45) {
  std::vector<uint8_t> p(len, 0xAB);
  p[0] = first;
  p[2] = static_cast<uint8_t>(total_length >> 8);
  p[3] = static_cast<uint8_t>(total_length);
  return p;
}

std::vector<uint8_t> ipv6_packet(std::size_t payload) {
  std::vector<uint8_t> p(40 + payload, 0xCD);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  return p;
}

std::vector<uint8_t> seal(TransportKeys& keys, std::span<const uint8_t> packet, uint32_t type = 4) {
  auto datagram = encapsulate_into_buffer(keys, type, packet);
  EXPECT_TRUE(datagram.ok()) << datagram.error();
  return datagram.ok() ? std::move(datagram).value() : std::vector<uint8_t>{};
}

std::string open_text(TransportKeys& keys, std::span<const uint8_t> datagram, uint32_t type = 4) {
  auto packet = decapsulate_transport(keys, type, datagram);
  return packet ? "accepted" : packet.error();
}

AwgObfuscation padding(uint64_t min, uint64_t max, bool trailers = false) {
  AwgObfuscation o;
  o.content_padding_min = min;
  o.content_padding_max = max;
  o.random_trailers = trailers;
  return o;
}

TEST(TransportPayload, LengthsAndPadding) {
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<AwgObfuscation> obfuscation;
    uint32_t mtu;
    std::size_t datagram;
  } cases[] = {
      {"1-byte non-IP payload", {0x00}, std::nullopt, 1280, 33},
      {"well-formed 21-byte IPv4 rounds to 32", ipv4_packet(21, 21), std::nullopt, 1280, 64},
      {"IPv4 claiming 40 of 21 bytes is not rounded", ipv4_packet(21, 40), std::nullopt, 1280, 53},
      {"1400-byte IPv4 rounds past the MTU", ipv4_packet(1400, 1400), std::nullopt, 1280, 1440},
      {"well-formed IPv6 rounds", ipv6_packet(1), std::nullopt, 1280, 80},
      {"an obfuscation without padding still rounds", ipv4_packet(21, 21), padding(0, 0), 1280, 64},
      {"padding 10..10", std::vector<uint8_t>(100, 1), padding(10, 10), 1280, 142},
      {"padding stops at MTU - 32", std::vector<uint8_t>(1240, 1), padding(10, 10), 1280, 1280},
      {"a packet past the limit is not padded", std::vector<uint8_t>(1250, 1), padding(10, 10), 1280, 1282},
      {"MTU 0 counts as 1280", std::vector<uint8_t>(1240, 1), padding(10, 10), 0, 1280},
      {"keepalive", {}, std::nullopt, 1280, 32},
      {"keepalive with padding settings", {}, padding(10, 10, true), 1280, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = key_pair();
    keys.initiator->obfuscation = c.obfuscation;
    keys.initiator->mtu = c.mtu;
    const auto copied = seal(*keys.initiator, c.packet);
    EXPECT_EQ(copied.size(), c.datagram);
    // Sealed in place after head-room in the caller's buffer: the same
    // length, and it opens to what the copied one opens to.
    std::vector<uint8_t> in_place(kTransportHeaderLen + c.packet.size(), 0xEE);
    std::copy(c.packet.begin(), c.packet.end(), in_place.begin() + kTransportHeaderLen);
    ASSERT_TRUE(encapsulate_transport_in_place(*keys.initiator, 4, in_place).ok());
    EXPECT_EQ(in_place.size(), c.datagram);
    EXPECT_EQ(core::load_le64(in_place.data() + 8), 1u);
    auto opened_copied = decapsulate_transport(*keys.responder, 4, copied);
    auto opened_in_place = decapsulate_transport(*keys.responder, 4, in_place);
    ASSERT_EQ(opened_copied.ok(), opened_in_place.ok());
    if (opened_copied.ok()) {
      EXPECT_EQ(*opened_in_place, *opened_copied);
    }
  }
}

TEST(TransportPayload, TrailersDrawEightToThirtyTwoExtraBytes) {
  auto keys = key_pair();
  keys.initiator->obfuscation = padding(0, 0, true);
  std::set<std::size_t> sizes;
  for (int i = 0; i < 400; ++i) sizes.insert(seal(*keys.initiator, std::vector<uint8_t>(100, 1)).size());
  EXPECT_GE(*sizes.begin(), 132u + 8);
  EXPECT_LE(*sizes.rbegin(), 132u + 32);
  EXPECT_GE(sizes.size(), 15u);
}

TEST(TransportPayload, LayoutAndCounters) {
  auto keys = key_pair();
  const std::vector<uint8_t> payload{1, 2, 3};
  const auto first = seal(*keys.initiator, payload, 0x0A0B0C0D);
  const auto second = seal(*keys.initiator, payload, 0x0A0B0C0D);
  EXPECT_EQ(core::load_le32(first.data()), 0x0A0B0C0Du);
  EXPECT_EQ(core::load_le32(first.data() + 4), 2u);  // the peer's index
  EXPECT_EQ(core::load_le64(first.data() + 8), 0u);
  EXPECT_EQ(core::load_le64(second.data() + 8), 1u);
  auto opened = decapsulate_transport(*keys.responder, 0x0A0B0C0D, second);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, payload);
  EXPECT_EQ(keys.responder->recv_counter(), 1u);
}

TEST(TransportLimits, SendCounterExhaustion) {
  AwgTimers limits;
  limits.reject_after_messages = 3;
  auto keys = key_pair(limits);
  for (int i = 0; i < 3; ++i) seal(*keys.initiator, {});
  auto refused = encapsulate_into_buffer(*keys.initiator, 4, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "AWG send counter exhausted: 3 >= reject_after_messages 3");
  EXPECT_EQ(keys.initiator->send_counter.load(), 3u);
}

TEST(TransportLimits, ReceiveRefusalsBeforeDecryption) {
  AwgTimers small;
  small.reject_after_messages = 3;
  auto keys = key_pair({}, small);
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(seal(*keys.initiator, {}));
  EXPECT_EQ(open_text(*keys.responder, sent[3]),
            "AWG packet counter exhausted: 3 >= reject_after_messages 3");
  EXPECT_EQ(open_text(*keys.responder, std::span(sent[2]).first(31)), "AWG transport packet too short");
  EXPECT_EQ(open_text(*keys.responder, sent[2], 9), "AWG packet type mismatch: got 4, expected H4=9");
  auto other_receiver = sent[2];
  core::store_le32(other_receiver.data() + 4, 7);
  EXPECT_EQ(open_text(*keys.responder, other_receiver), "AWG receiver index mismatch: got 7, expected 2");

  // At the default limit the last counters are refused without decryption.
  auto defaults = key_pair();
  std::vector<uint8_t> forged(32, 0);
  core::store_le32(forged.data(), 4);
  core::store_le32(forged.data() + 4, 2);
  core::store_le64(forged.data() + 8, 18446744073709543423ull);
  EXPECT_EQ(open_text(*defaults.responder, forged),
            "AWG packet counter exhausted: 18446744073709543423 >= reject_after_messages "
            "18446744073709543423");
}

TEST(TransportLimits, ExpiredKeypairNeitherSendsNorReceives) {
  AwgTimers expired;
  expired.reject_after_time = std::chrono::seconds(0);
  auto keys = key_pair(expired, expired);
  auto refused = encapsulate_into_buffer(*keys.initiator, 4, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "AWG send key expired (reject_after_time exceeded)");
  EXPECT_EQ(keys.initiator->send_counter.load(), 0u);
  EXPECT_EQ(open_text(*keys.responder, std::vector<uint8_t>(32, 0)),
            "AWG receive key expired (reject_after_time exceeded)");
}

TEST(TransportReceive, AFailedOpenLeavesTheWindowAlone) {
  auto keys = key_pair();
  const auto datagram = seal(*keys.initiator, {});
  ASSERT_EQ(datagram.size(), 32u);
  auto tampered = datagram;
  tampered[20] ^= 1;
  EXPECT_EQ(open_text(*keys.responder, tampered), "Unspecified");
  auto keepalive = decapsulate_transport(*keys.responder, 4, datagram);
  ASSERT_TRUE(keepalive.ok());
  EXPECT_TRUE(keepalive->empty());
  EXPECT_EQ(open_text(*keys.responder, datagram),
            "AWG anti-replay pre-check rejected packet counter 0: replay packet detected");
}

TEST(TransportReceive, InPlaceOpeningReturnsThePacketInsideTheDatagram) {
  auto keys = key_pair();
  const auto packet = ipv4_packet(21, 21);
  auto datagram = seal(*keys.initiator, packet);
  auto opened = decapsulate_transport_in_place(*keys.responder, 4, datagram);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->data(), datagram.data() + kTransportHeaderLen);
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), packet);
}

TEST(TransportReceive, IPv4WithOptionsKeepsItsPadding) {
  auto keys = key_pair();
  const auto packet = ipv4_packet(24, 24, 0x46);  // well-formed: rounded to 32 on the way out
  auto opened = decapsulate_transport(*keys.responder, 4, seal(*keys.initiator, packet));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), 32u);
}

TEST(TrimDecryptedIpPacket, LengthsAndRefusals) {
  const auto trim = [](const std::vector<uint8_t>& d) {
    auto len = trim_decrypted_ip_packet(d);
    return len ? std::to_string(*len) : len.error();
  };
  std::vector<uint8_t> v6_other = ipv6_packet(8);
  v6_other[0] = 0x6A;
  std::vector<uint8_t> v6_other_long = v6_other;
  v6_other_long[5] = 200;
  std::vector<uint8_t> padded_v4 = ipv4_packet(32, 21);
  EXPECT_EQ(trim({}), "0");
  EXPECT_EQ(trim(padded_v4), "21");
  EXPECT_EQ(trim(ipv4_packet(19, 19)), "Decrypted IPv4 packet too short: 19 bytes (expected >= 20)");
  EXPECT_EQ(trim(ipv4_packet(32, 19)), "Decrypted IPv4 total length 19 invalid (expected >= 20)");
  EXPECT_EQ(trim(ipv4_packet(32, 33)), "Decrypted IPv4 total length 33 exceeds decrypted buffer len 32");
  EXPECT_EQ(trim(ipv6_packet(8)), "48");
  EXPECT_EQ(trim(std::vector<uint8_t>{0x60, 0, 0}),
            "Decrypted IPv6 packet too short: 3 bytes (expected >= 40)");
  auto v6_long = ipv6_packet(8);
  v6_long[5] = 9;
  EXPECT_EQ(trim(v6_long), "Decrypted IPv6 total length 49 exceeds decrypted buffer len 48");
  EXPECT_EQ(trim(v6_other), "48");
  EXPECT_EQ(trim(v6_other_long), "48");  // never an error: the whole payload
  EXPECT_EQ(trim(ipv4_packet(32, 24, 0x46)), "32");
  EXPECT_EQ(trim(std::vector<uint8_t>{0x00, 1, 2}), "3");
}

TEST(ReplayWindow, AcceptsAndRefusesAsATable) {
  ReplayWindow window;
  const struct {
    uint64_t counter;
    std::optional<ReplayError> refused;
  } steps[] = {
      {5, {}},
      {3, {}},
      {4, {}},
      {4, ReplayError::Replay},
      {3000, {}},
      {953, {}},
      {952, ReplayError::TooOld},
      {953, ReplayError::Replay},
      {18446744073709543422ull, {}},
      {18446744073709543423ull, ReplayError::Exhausted},
  };
  for (const auto& step : steps) {
    auto result = replay_window_check(window, step.counter);
    if (step.refused) {
      ASSERT_FALSE(result.ok()) << step.counter;
      EXPECT_EQ(result.error(), *step.refused) << step.counter;
    } else {
      EXPECT_TRUE(result.ok()) << step.counter;
    }
  }
  EXPECT_EQ(replay_error_text(ReplayError::Replay), "replay packet detected");
  EXPECT_EQ(replay_error_text(ReplayError::TooOld), "packet counter too old (outside window)");
  EXPECT_EQ(replay_error_text(ReplayError::Exhausted),
            "packet counter exhausted (exceeds REJECT_AFTER_MESSAGES)");
}

TEST(ReplayWindow, AJumpOfTheWholeWindowForgetsEverythingBefore) {
  ReplayWindow window;
  for (uint64_t c = 0; c <= 10; ++c) ASSERT_TRUE(replay_window_check(window, c).ok());
  ASSERT_TRUE(replay_window_check(window, 10 + 2048).ok());
  for (uint64_t c = 0; c <= 10; ++c) EXPECT_EQ(replay_window_check(window, c).error(), ReplayError::TooOld);
  for (uint64_t c = 11; c < 2058; ++c) ASSERT_TRUE(replay_window_check(window, c).ok()) << c;
  for (uint64_t c = 11; c <= 2058; ++c)
    ASSERT_EQ(replay_window_check(window, c).error(), ReplayError::Replay);
}

// Random counters around a moving front against a plain model of the rule:
// a counter is new when unseen and within 2048 of the highest one.
TEST(ReplayWindow, AgreesWithAModelOverRandomCounters) {
  std::mt19937_64 rng(12345);
  ReplayWindow window;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  for (int i = 0; i < 20000; ++i) {
    const uint64_t jump = rng() % 5 == 0 ? rng() % 3000 : rng() % 70;
    const uint64_t back = rng() % 2200;
    const uint64_t c = rng() % 2 ? highest + jump : (highest > back ? highest - back : 0);
    const bool fresh = !seen.count(c) && (seen.empty() || c > highest || highest - c < 2048);
    ASSERT_EQ(replay_window_check(window, c).ok(), fresh) << "step " << i << " counter " << c;
    if (fresh) {
      seen.insert(c);
      highest = std::max(highest, c);
    }
  }
}

TEST(TransportBatch, CountersFromTheBaseInPacketOrder) {
  rt::WorkPool pool(4);
  TransportBatch batch;
  for (std::size_t count : {3u, 10u}) {
    SCOPED_TRACE(count);
    auto keys = key_pair();
    keys.initiator->obfuscation = padding(0, 40);
    std::vector<std::vector<uint8_t>> packets;
    for (std::size_t i = 0; i < count; ++i) packets.push_back(std::vector<uint8_t>(10 + i, uint8_t(i)));
    const auto values = transport_framing_values(*keys.initiator, 4);
    ASSERT_TRUE(encapsulate_batch(values, 100, packets, batch, pool).ok());
    ASSERT_EQ(batch.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const auto d = batch[i];
      EXPECT_EQ(core::load_le64(d.data() + 8), 100 + i);
      EXPECT_GE(d.size(), packets[i].size() + 32);
      EXPECT_LE(d.size(), packets[i].size() + 32 + 40);
      auto opened = decapsulate_transport(*keys.responder, 4, d);
      ASSERT_TRUE(opened.ok()) << opened.error();
      // Non-IP payloads come back whole, padding included.
      EXPECT_TRUE(std::equal(packets[i].begin(), packets[i].end(), opened->begin()));
    }
  }
}

TEST(TransportKeysCopy, WithOtherLimitsKeepsCountersAndClearsTheWindow) {
  auto keys = key_pair();
  keys.responder->obfuscation = padding(1, 2);
  keys.responder->mtu = 1400;
  const auto first = seal(*keys.initiator, {});
  const auto second = seal(*keys.initiator, {});
  ASSERT_EQ(open_text(*keys.responder, first), "accepted");
  ASSERT_EQ(open_text(*keys.responder, second), "accepted");
  seal(*keys.responder, {});

  AwgTimers limits;
  limits.rekey_after_time = std::chrono::seconds(30);
  const auto copy = transport_keys_with_limits(*keys.responder, limits);
  EXPECT_EQ(copy->limits, limits);
  EXPECT_EQ(copy->created, keys.responder->created);
  EXPECT_EQ(copy->send_cipher, keys.responder->send_cipher);
  EXPECT_EQ(copy->send_counter.load(), 1u);
  EXPECT_EQ(copy->recv_counter(), 1u);
  EXPECT_EQ(copy->mtu, 1400u);
  EXPECT_EQ(copy->obfuscation, keys.responder->obfuscation);
  EXPECT_EQ(debug_form(*copy),
            "TransportKeys { local_index: 2, peer_index: 1, send_counter: 1, recv_counter: 1, "
            "is_initiator: false, .. }");
  EXPECT_EQ(open_text(*copy, first), "accepted");  // a new window
}

}  // namespace
}  // namespace zelpor::awg
