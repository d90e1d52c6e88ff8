// The uplink of a SOCKS5 Telegram session: a warm socket or a dial on the
// Worker route or the anycast route (decided once per session), the
// client's first bytes, the bridge relay, and the session summary. There is
// never a direct connection to a Telegram address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "mtproto/crypto.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "ws/ws_stream.h"

namespace zelpor::socks5 {

// What the DC choice hands to the uplink step.
struct TelegramSession {
  std::shared_ptr<boost::asio::ip::tcp::socket> client;
  rt::CancellationToken shutdown;
  int dc = 2;
  bool is_media = false;
  std::optional<mtproto::TransportTag> transport;  // as the init names it
  std::string dc_host;
  uint16_t dc_port = 443;
  std::vector<uint8_t> first_bytes;  // everything read so far, init included
  rt::LoopSeat seat;                 // the session's seat, handed to its relay
};

// The Worker dial's time-out: the profile's keep-alive clamped to 3.2..4.5 s
// (3.0..4.0 s on a mobile network). Lower than MTProto's 3.5..5.0 s
// (mtproto::worker_dial_timeout_secs), and kept apart from it, because here
// a failed first dial is retried once (2.5 s, after 50 ms) where an MTProto
// session dials its Worker only once.
double worker_dial_timeout_secs();

// Obtains the uplink, relays, closes the uplink and logs the summary.
rt::Task<void> run_socks5_uplink(TelegramSession session);

}  // namespace zelpor::socks5
