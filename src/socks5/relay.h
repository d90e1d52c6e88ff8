// The bridge relay of a SOCKS5 Telegram session: the uplink's heartbeat,
// the downstream (uplink to client) and the upstream (client to uplink),
// until either side ends, on the shared relay design of frontend/relay.h.
// The outcome is the end reason, the byte counts and the debug lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "frontend/activity.h"
#include "frontend/relay.h"
#include "mtproto/crypto.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/heartbeat.h"
#include "ws/ws_stream.h"

namespace zelpor::socks5 {

// A client read that waits this long without a byte has the overall idle
// rule checked, then waits on.
inline constexpr std::chrono::seconds kClientReadWindow{30};
// Progress lines: at most one per 5 s, and only once 64 KiB came down.
inline constexpr std::chrono::seconds kProgressPeriod{5};
inline constexpr uint64_t kProgressMinBytes = 65536;

// Why a relay ended: "Normal" until a failure replaces it.
class Socks5RelayEnd {
 public:
  // Replaces the text only while it is still "Normal"; true when it did.
  bool set_if_normal(std::string reason);
  void replace(std::string reason);
  std::string text() const;

 private:
  mutable std::mutex lock_;
  std::string text_ = "Normal";
};

// The anycast route's packet cutting: the client-direction decryptor after
// the init, its twin at the same position, and the splitter.
struct PacketCutting {
  mtproto::AesCtrStream decryptor;
  mtproto::AesCtrStream copy;
  mtproto::PacketSplitter splitter;
};

// Everything one relay shares between its parts and with its session.
struct Socks5Relay {
  std::shared_ptr<boost::asio::ip::tcp::socket> client;
  ws::WsStreamPtr uplink;
  std::string uplink_host;
  int dc = 0;
  bool is_media = false;
  std::vector<uint8_t> initial;  // sent before anything read from the client
  std::optional<PacketCutting> cutting;
  std::atomic<uint64_t> rx{0};
  std::atomic<uint64_t> tx{0};
  Socks5RelayEnd end;
  rt::CancellationToken token;  // a child of the session's
  frontend::ActivityTrackerPtr tracker;
  rt::Clock::time_point started = rt::Clock::now();
  // The session's seat, moved to the relay's loop when the relay runs on
  // another loop than the session did (a warm tunnel dialled elsewhere).
  rt::LoopSeat seat;
  // Limits, shortened only by tests.
  rt::Clock::duration client_write_limit = frontend::kRelayWriteLimit;
  rt::Clock::duration client_read_window = kClientReadWindow;
  // The clock of the uplink's heartbeat, set ahead only by tests.
  rt::LimitClock heartbeat_clock;
};
using Socks5RelayPtr = std::shared_ptr<Socks5Relay>;

// Runs the three parts until both directions are done and the heartbeat
// has ended, then closes the uplink, on the loop that serves the uplink's
// socket. The outcome is in the relay's end reason and counters.
rt::Task<void> poll_socks5_relay(Socks5RelayPtr relay);

// Shuts down the client's sending side unless the token is already
// cancelled ("operation cancelled").
rt::Status<rt::IoError> shutdown_with_timeout(boost::asio::ip::tcp::socket& socket,
                                              const rt::CancellationToken& token);

}  // namespace zelpor::socks5
