// A datagram that answers our handshake initiation. Byte 0: bit 0 picks
// plain WireGuard framing or AmneziaWG's obfuscation (other message types,
// a response prefix); bit 1 picks the case.
// - As it comes: the rest is the datagram, taken as the peer's response
//   and as a cookie reply.
// - Answered: the test peer (tests/awg, written from the protocol on
//   OpenSSL and libsodium) answered our initiation once with a response
//   and, under load, with a cookie reply. The rest is XORed over each,
//   and the response's MAC1 is made again under our public key, so that
//   every response reaches the responder's ephemeral key in our X25519,
//   the key schedule and the AEAD open. A response is accepted exactly
//   when its type, receiver index, ephemeral key and sealed nothing are
//   the peer's, and then its keypair opens what the peer seals; a cookie
//   reply is accepted exactly when it is the peer's, and an initiation
//   under the cookie it gives is answered by the loaded peer.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "awg/primitives/x25519.h"
#include "awg/protocol/cookie.h"
#include "awg/protocol/framing.h"
#include "awg/protocol/handshake.h"
#include "awg/reference_crypto.h"
#include "awg/responder.h"
#include "core/byte_order.h"
#include "fuzz_check.h"

using namespace zelpor;
using namespace zelpor::awg;

namespace {

constexpr uint8_t kObfuscated = 0x01;
constexpr uint8_t kAnswered = 0x02;
constexpr uint32_t kSenderIndex = 0x1234;
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::array<uint8_t, 4> kSource{127, 0, 0, 1};
// The response's bytes that decide whether it is ours: type, receiver
// index, ephemeral key and sealed nothing (the sender index is the peer's
// to choose; MAC1 is made again; MAC2 is not read).
constexpr std::size_t kResponseChecked[][2] = {{0, 4}, {8, 60}};
// A small IPv4 packet for the peer to seal.
constexpr std::array<uint8_t, 20> kPacket{0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 0, 1, 10, 9, 0, 2};

AwgConfig profile(bool obfuscated) {
  AwgConfig config;
  config.profile_name = "fuzz";
  config.endpoint = "127.0.0.1:51820";
  std::fill(config.private_key.bytes().begin(), config.private_key.bytes().end(), uint8_t{0x11});
  config.public_key = x25519_public_key(config.private_key.bytes());
  std::array<uint8_t, 32> peer_private{};
  peer_private.fill(0x22);
  config.peer_public_key = x25519_public_key(peer_private);
  config.ipv4_address = {10, 9, 0, 2};
  if (obfuscated) {
    AwgObfuscation& o = config.obfuscation;
    o.s1 = 40;
    o.s2 = 24;
    o.h1 = 0x11223344;
    o.h2 = 0x55667788;
    o.h3 = 0x0A0B0C0D;
    o.h4 = 0x01020304;
  }
  return config;
}

peer::ResponderSettings peer_settings(const AwgConfig& config, bool under_load) {
  peer::ResponderSettings settings;
  settings.private_key.fill(0x22);
  settings.initiator_public_key = config.public_key;
  const AwgObfuscation& o = config.obfuscation;
  settings.initiation_prefix = o.s1;
  settings.response_prefix = o.s2;
  settings.h1 = o.h1;
  settings.h2 = o.h2;
  settings.h3 = o.h3;
  settings.h4 = o.h4;
  settings.under_load = under_load;
  settings.echo_udp = false;
  return settings;
}

// Our initiation, and the peer's answers to it.
struct Exchange {
  AwgConfig config;
  PendingInitiation pending;
  peer::Responder peer;
  peer::Responder loaded_peer;
  peer::Bytes response;
  peer::Bytes cookie_reply;
  bool cookie_taken = false;

  explicit Exchange(bool obfuscated)
      : config(profile(obfuscated)),
        pending(create_initiation(config, kSenderIndex, std::nullopt).value()),
        peer(peer_settings(config, false)),
        loaded_peer(peer_settings(config, true)) {
    auto answers = peer.receive(pending.packet, kSource);
    fuzz::check(answers.size() == 1, "the peer answers our initiation");
    response = std::move(answers[0]);
    answers = loaded_peer.receive(pending.packet, kSource);
    fuzz::check(answers.size() == 1, "the loaded peer answers our initiation");
    cookie_reply = std::move(answers[0]);
  }
};

Exchange& exchange(bool obfuscated) {
  static Exchange plain(false);
  static Exchange hidden(true);
  return obfuscated ? hidden : plain;
}

// `answer` with `mask` XORed over it, and the bytes of the mask past its
// end after it.
peer::Bytes masked(const peer::Bytes& answer, std::span<const uint8_t> mask) {
  peer::Bytes out = answer;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (i < out.size()) {
      out[i] ^= mask[i];
    } else {
      out.push_back(mask[i]);
    }
  }
  return out;
}

bool mask_clear(std::span<const uint8_t> mask, std::size_t begin, std::size_t end) {
  const auto inside = mask.subspan(std::min(begin, mask.size()));
  return std::all_of(inside.begin(),
                     inside.begin() + static_cast<std::ptrdiff_t>(std::min(end - begin, inside.size())),
                     [](uint8_t b) { return b == 0; });
}

void answered_response(Exchange& ours, std::span<const uint8_t> mask) {
  const std::size_t prefix = framing(ours.config).response_prefix;
  peer::Bytes datagram = masked(ours.response, mask);
  const auto message = std::span(datagram).subspan(prefix, kResponseLen);
  const auto mac1 =
      peer::mac(peer::hash(peer::as_bytes(kLabelMac1), ours.config.public_key), message.first(60));
  std::copy(mac1.begin(), mac1.end(), message.begin() + 60);
  auto keys = consume_response(ours.pending, ours.config, datagram);
  bool theirs = true;
  for (const auto& [begin, end] : kResponseChecked)
    theirs = theirs && mask_clear(mask, prefix + begin, prefix + end);
  fuzz::check(keys.ok() == theirs, "a response is accepted exactly when it is the peer's");
  if (!keys) return;
  fuzz::check(
      (*keys)->local_index == kSenderIndex && (*keys)->peer_index == core::load_le32(message.data() + 4),
      "the keypair's indices are ours and the peer's");
  const auto sealed = ours.peer.seal(kPacket);
  fuzz::check(sealed.has_value(), "the peer seals under its session");
  const auto opened = decapsulate_transport(**keys, framing(ours.config).transport_type, *sealed);
  fuzz::check(opened && std::equal(opened->begin(), opened->end(), kPacket.begin(), kPacket.end()),
              "the keypair opens what the peer seals");
}

void answered_cookie_reply(Exchange& ours, std::span<const uint8_t> mask) {
  const peer::Bytes datagram = masked(ours.cookie_reply, mask);
  auto cookie = consume_cookie_reply(ours.config.peer_public_key, framing(ours.config).cookie_type,
                                     ours.pending.sender_index, ours.pending.mac1, datagram);
  fuzz::check(cookie.ok() == mask_clear(mask, 0, kCookieReplyLen),
              "a cookie reply is accepted exactly when it is the peer's");
  // The cookie is the same for every input that opens the reply: whether
  // the loaded peer takes it is asked once (its journal keeps each
  // initiation).
  if (!cookie || ours.cookie_taken) return;
  ours.cookie_taken = true;
  const std::size_t responses = ours.loaded_peer.journal().responses;
  auto again = create_initiation(ours.config, kSenderIndex, *cookie);
  fuzz::check(again.ok(), "an initiation is made under the cookie");
  const auto answers = ours.loaded_peer.receive(again->packet, kSource);
  fuzz::check(answers.size() == 1 && ours.loaded_peer.journal().responses == responses + 1,
              "the loaded peer answers an initiation under its cookie with a response");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Exchange& ours = exchange(data[0] & kObfuscated);
  const std::span<const uint8_t> rest(data + 1, size - 1);
  if ((data[0] & kAnswered) != 0) {
    answered_response(ours, rest);
    answered_cookie_reply(ours, rest);
    return 0;
  }
  auto keys = consume_response(ours.pending, ours.config, rest);
  fuzz::check(!keys || *keys != nullptr, "an accepted response gives a keypair");
  (void)consume_cookie_reply(ours.config.peer_public_key, framing(ours.config).cookie_type,
                             ours.pending.sender_index, ours.pending.mac1, rest);
  return 0;
}
