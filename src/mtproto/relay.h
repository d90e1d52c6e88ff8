// The MTProto relay: once a session has its uplink, the client's traffic is
// decrypted with the client-side keystream and re-encrypted with the
// uplink-side one, both ways, with the uplink's heartbeat beside it, until
// the first failure or until both directions are done. It writes no log
// lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "frontend/dc_target.h"
#include "mtproto/crypto.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "ws/heartbeat.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// Below this many downstream bytes an unforced end counts as a stall.
inline constexpr uint64_t kNodeTransferThreshold = 65536;

enum class UplinkKind { Worker, Cdn };

// Everything a session hands to its relay once the uplink is ready.
struct RelayInputs {
  std::shared_ptr<boost::asio::ip::tcp::socket> client;
  bool faketls = false;
  std::vector<uint8_t> pending;  // client bytes that came after the init
  AesCtrStream client_decryptor;
  AesCtrStream client_encryptor;
  AesCtrStream uplink_encryptor;
  AesCtrStream uplink_decryptor;
  PacketSplitter splitter;  // cuts packets on a CDN uplink
  ws::WsStreamPtr uplink;
  UplinkKind kind = UplinkKind::Worker;
  std::string label;          // the uplink's host name
  frontend::DcTarget target;  // as the client named it
  // Told once, on the first non-empty uplink message (standby pool demand).
  std::function<void(const frontend::DcTarget&)> bump_demand;
  rt::CancellationToken shutdown;  // the session's
  // Counts the relay on its loop until the client ends its input; what is
  // left then only waits for the uplink's last bytes.
  rt::LoopSeat seat;
  // The clock of the uplink's heartbeat, set ahead only by tests.
  rt::LimitClock heartbeat_clock;
};

// Carries the traffic both ways until the first failure or until both
// directions are done, then closes the uplink, on the loop that serves the
// uplink's socket. The relay takes over `inputs` at the call; the task it
// returns holds nothing else of them. The inputs come on the heap: a
// coroutine that called with them by value would keep room for their copy
// in its frame for as long as it waits on the relay.
rt::Task<void> poll_mtproto_relay(std::unique_ptr<RelayInputs> inputs);

}  // namespace zelpor::mtproto
