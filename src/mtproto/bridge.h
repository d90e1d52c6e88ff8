// The small parts both relays of the engine are built from: the activity
// record the directions of one relay share to decide when it has gone idle,
// the idle-checked read, the deadline-and-cancel wrapper for one write or
// send, and the plain-socket write with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/result.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "mtproto/crypto.h"
#include "frontend/dc_target.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

// Idle limit once the client side has ended its input (whole seconds).
inline constexpr uint64_t HALF_CLOSED_IDLE_SECS = 300;
// How often a waiting read checks the idle rule.
inline constexpr std::chrono::seconds IDLE_CHECK_PERIOD{1};

enum class IdleVerdict { Continue, TimedOut, UplinkClosed };

// When data last moved through one relay, shared by its directions. The
// uplink (may be null for a relay without one) is only asked whether it was
// marked closed.
class ActivityTracker {
 public:
  static std::shared_ptr<ActivityTracker> create(ws::WsStreamPtr uplink);
  explicit ActivityTracker(ws::WsStreamPtr uplink);

  // Data moved in either direction.
  void stamp();
  // The client side ended its input: from now on only the half-closed
  // limit applies.
  void touch();
  IdleVerdict idle_verdict();
  // The same rule with the clock and the profile limit given (for tests and
  // for the verdict itself).
  IdleVerdict idle_verdict_at(rt::Clock::time_point now, uint64_t profile_limit_secs);

 private:
  std::mutex lock_;
  rt::Clock::time_point last_activity_;
  bool input_finished_ = false;
  ws::WsStreamPtr uplink_;
};
using ActivityTrackerPtr = std::shared_ptr<ActivityTracker>;

// Waits out the idle rule: returns "timed out" or "connection reset" once
// the tracker's verdict says so, checking at once and then every second.
rt::Task<rt::IoError> wait_for_idle_verdict(ActivityTrackerPtr tracker);

// Runs one pending read until it completes, the token is cancelled
// ("interrupted") or the relay goes idle ("timed out", or "connection
// reset" for an uplink marked closed). Ok carries the read's own result.
template <class R>
rt::Task<rt::Result<R, rt::IoError>> bridge_read_with_idle(rt::Task<R> read, ActivityTrackerPtr tracker,
                                                          rt::CancellationToken token) {
  if (token.is_cancelled()) co_return rt::err(rt::IoError::interrupted());
  auto raced = co_await rt::run_until_cancelled(
      token, rt::select(std::move(read), wait_for_idle_verdict(std::move(tracker))));
  if (!raced) co_return rt::err(rt::IoError::interrupted());
  if (raced->index() == 0) co_return std::move(std::get<0>(*raced));
  co_return rt::err(std::move(std::get<1>(*raced)));
}

// Runs one write or send within `limit` from now, ending early with
// "interrupted" when the token is cancelled (before it starts included) or
// "timed out" when the limit passes. Ok carries the operation's result.
template <class R>
rt::Task<rt::Result<R, rt::IoError>> with_deadline_or_cancel(rt::Clock::duration limit,
                                                            rt::CancellationToken token, rt::Task<R> op) {
  if (token.is_cancelled()) co_return rt::err(rt::IoError::interrupted());
  auto raced = co_await rt::run_until_cancelled(token, rt::timeout(limit, std::move(op)));
  if (!raced) co_return rt::err(rt::IoError::interrupted());
  if (!raced->ok()) co_return rt::err(rt::IoError::timed_out());
  co_return std::move(*raced).value();
}

// Writes all of `data` to a client socket within `limit`, or ends with the
// write's error, "timed out" or "interrupted".
rt::Task<rt::Status<rt::IoError>> write_all_with_deadline(boost::asio::ip::tcp::socket& socket,
                                                          std::span<const uint8_t> data,
                                                          rt::Clock::duration limit,
                                                          rt::CancellationToken token);

// One client session has ended: the active-connection count goes down by
// one, never below 0.
void decrement_active_conns();

// ---- the MTProto relay -------------------------------------------------------

// Limit for one client write (downstream) and one uplink batch (upstream).
inline constexpr std::chrono::seconds RELAY_WRITE_LIMIT{45};
// Bytes per plain client read.
inline constexpr std::size_t CLIENT_READ_SIZE = 65536;
// Below this many downstream bytes an unforced end counts as a stall.
inline constexpr uint64_t NODE_TRANSFER_THRESHOLD = 65536;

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
  std::string label;  // the uplink's host name
  frontend::DcTarget target;    // as the client named it
  // Told once, on the first non-empty uplink message (standby pool demand).
  std::function<void(const frontend::DcTarget&)> bump_demand;
  rt::CancellationToken shutdown;  // the session's
};

// Carries the traffic both ways, with the uplink's heartbeat beside it,
// until the first failure or until both directions are done.
rt::Task<void> poll_mtproto_relay(RelayInputs inputs);

}  // namespace zelpor::mtproto
