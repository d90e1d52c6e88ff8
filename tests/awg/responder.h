// A responder of the protocol for the tests: the peer side of the
// handshake and of transport data, with the obfuscation settings of an
// AmneziaWG server (prefixes, message types, reserved header bytes,
// trailers, cookies under load). Written from the protocol on OpenSSL and
// libsodium, not from the engine's code, so the engine's initiator meets an
// independent counterpart.
//
// `Responder` is the message logic alone; `UdpResponder` runs one on a
// loopback UDP socket with its own thread.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "awg/held_datagrams.h"
#include "awg/reference_crypto.h"

namespace zelpor::awg::peer {

struct ResponderSettings {
  Bytes32 private_key{};
  Bytes32 initiator_public_key{};  // the only initiator accepted
  std::optional<Bytes32> preshared_key;
  std::size_t initiation_prefix = 0;  // random bytes before an initiation
  std::size_t response_prefix = 0;    // random bytes before a response
  uint32_t h1 = 1, h2 = 2, h3 = 3, h4 = 4;
  std::optional<std::array<uint8_t, 3>> reserved;  // the initiation header's bytes 1..3
  bool random_trailers = false;                    // 16..48 random bytes behind a response
  bool under_load = false;  // an initiation needs a MAC2 under the cookie it was handed
  bool echo_udp = true;     // answers every IPv4/UDP packet with its payload, addresses swapped
  // A slow or distant peer: every answer to an initiation (response or
  // cookie reply) leaves this long after the initiation came in, while
  // the handshakes themselves are taken at once, as a real peer does.
  std::chrono::milliseconds answer_delay{0};
  // A peer that slows down as initiations come: each initiation's answers
  // leave this much later again than the one before's.
  std::chrono::milliseconds answer_delay_step{0};
  // A peer whose answers queue behind its own work: the answers to the
  // first initiations are held until this many initiations have come in,
  // then leave together in the order they were made (later ones at once).
  std::size_t answers_held_until_initiation = 0;
};

// What the responder has seen, in arrival order per kind.
struct Journal {
  std::vector<Bytes> preamble;     // datagrams that were neither initiation nor transport
  std::vector<Bytes> initiations;  // datagrams whose MAC1 checked out
  std::vector<Bytes> transport;    // transport datagrams that opened
  std::vector<Bytes> packets;      // their IP packets (empty ones are keepalives)
  std::size_t cookie_replies = 0;
  std::size_t responses = 0;
  std::vector<std::string> refusals;
};

class Responder {
 public:
  explicit Responder(ResponderSettings settings);

  Bytes32 public_key() const { return public_key_; }
  const ResponderSettings& settings() const { return settings_; }
  const Journal& journal() const { return journal_; }

  // Handles one datagram from `source` (the address bytes its cookie is
  // bound to) and returns what goes back.
  std::vector<Bytes> receive(std::span<const uint8_t> datagram, std::span<const uint8_t> source);

  // A transport datagram carrying `packet` under the current session.
  std::optional<Bytes> seal(std::span<const uint8_t> packet);

 private:
  struct Session {
    Bytes32 send_key{};
    Bytes32 recv_key{};
    uint32_t local_index = 0;
    uint32_t peer_index = 0;
    uint64_t send_counter = 0;
    std::set<uint64_t> received;
  };

  std::optional<std::vector<Bytes>> receive_transport(std::span<const uint8_t> datagram);
  std::vector<Bytes> receive_initiation(std::span<const uint8_t> message, std::span<const uint8_t> source);
  Bytes cookie_reply(std::span<const uint8_t> message, std::span<const uint8_t> source);
  Bytes16 cookie_for(std::span<const uint8_t> source) const;

  ResponderSettings settings_;
  Bytes32 public_key_{};
  Bytes32 cookie_secret_{};
  std::array<uint8_t, 12> last_timestamp_{};
  uint32_t next_index_;
  std::optional<Session> session_;
  Journal journal_;
};

class UdpResponder {
 public:
  // Listens on 127.0.0.1 with a port of the system's choice.
  explicit UdpResponder(ResponderSettings settings);
  ~UdpResponder();
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  uint16_t port() const { return port_; }
  std::string endpoint() const;  // "127.0.0.1:{port}"
  Bytes32 public_key() const { return responder_.public_key(); }

  Journal journal() const;
  // Waits until the journal satisfies `done`; false after `timeout`.
  bool wait_for(const std::function<bool(const Journal&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Sends `packet` to the initiator under the current session.
  bool send(std::span<const uint8_t> packet);
  // Sends the bytes to the initiator as they are.
  bool send_raw(std::span<const uint8_t> datagram);

 private:
  void run();
  void hold_answers(const std::vector<Bytes>& answers, bool handshake, const sockaddr_in& to);

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Responder responder_;
  std::optional<sockaddr_in> initiator_;
  test::HeldDatagrams held_;  // the run thread's own
  std::thread thread_;
};

}  // namespace zelpor::awg::peer
