// A session's peer state and the test peer's message logic side by side in
// one process, joined by a completed handshake: what one side returns is
// handed to the other, so the session's rules run without sockets and at
// any instant the test names.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <vector>

#include "awg/io/session.h"
#include "awg/ip_udp.h"
#include "core/random.h"
#include "awg/protocol/handshake.h"
#include "awg/responder.h"
#include "awg/wire_profiles.h"

namespace zelpor::awg::test {

inline constexpr std::array<uint8_t, 6> kInitiatorSource{127, 0, 0, 1, 0x9c, 0x40};

struct PeerPair {
  AwgConfig config;
  std::unique_ptr<peer::Responder> responder;
  std::shared_ptr<AwgPeerState> peer;

  // The datagrams the test peer answers with.
  std::vector<peer::Bytes> to_responder(std::span<const uint8_t> datagram) {
    return responder->receive(datagram, kInitiatorSource);
  }
};

// A handshake between a fresh profile (changed by `adjust`) and the test
// peer; the peer state is created at `now`.
template <class Adjust>
PeerPair peer_pair(Adjust adjust, SessionClock::time_point now = SessionClock::now(),
                   peer::ResponderSettings settings = {}) {
  settings.private_key = peer::random_private_key();
  PeerPair pair{client_profile(peer::x25519_base(settings.private_key)), nullptr, nullptr};
  std::copy_n(pair.config.public_key.begin(), 32, settings.initiator_public_key.begin());
  adjust(pair.config, settings);
  pair.responder = std::make_unique<peer::Responder>(settings);
  auto pending = create_initiation(pair.config, static_cast<uint32_t>(core::random_u64()), std::nullopt);
  EXPECT_TRUE(pending.ok());
  const auto answers = pair.to_responder(pending->packet);
  EXPECT_EQ(answers.size(), 1u);
  auto keys = consume_response(*pending, pair.config, answers.at(0));
  EXPECT_TRUE(keys.ok()) << (keys.ok() ? "" : keys.error());
  pair.peer = peer_state_from_config(std::make_shared<const AwgConfig>(pair.config),
                                     std::shared_ptr<TransportKeys>(std::move(keys).value()), now);
  return pair;
}

inline PeerPair peer_pair(SessionClock::time_point now = SessionClock::now()) {
  return peer_pair([](AwgConfig&, peer::ResponderSettings&) {}, now);
}

inline std::vector<uint8_t> udp_packet(uint16_t source_port, std::vector<uint8_t> payload,
                                       uint16_t destination_port = 7777) {
  return build_ipv4_udp(
      UdpDatagram{{10, 9, 0, 2}, source_port, {10, 9, 0, 1}, destination_port, std::move(payload)});
}

}  // namespace zelpor::awg::test
