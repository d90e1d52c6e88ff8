/*
 * Decides when a quiet tunnel needs a ping and when silence after one means it is lost. The owner
 * calls Heartbeat::check when next_check is due; on SendPing it runs ws_send_ping and then
 * ping_sent, which schedules the next check. The two sides meet in the stream's WsTiming, read and
 * changed through with_timing.
 */
#include "ws/heartbeat.h"

#include <algorithm>

#include "core/byte_order.h"
#include "core/generations.h"
#include "core/network_profile.h"
#include "core/random.h"
#include "runtime/time.h"
#include "ws/frame.h"
#include "ws/network_reports.h"

namespace zelpor::ws {
using std::chrono::seconds;

namespace {

WsStatus closed_error() { return rt::err(ConnectionError::other("WebSocket closed")); }

enum class Verdict { Nothing, SendPing, DeadlineExceeded };

// With idle 30 s and pong 15 s, a ping is due after 30 s of silence. Once it is 15 s old, the
// tunnel is given up only if nothing at all came in the last 15 s, so other data counts as life
// too.
Verdict decide(const WsTiming& timing, const KeepalivePolicy& policy, Clock::time_point now) {
  if (!timing.outstanding_ping)
    return now - timing.last_recv >= policy.idle ? Verdict::SendPing : Verdict::Nothing;
  if (now - timing.outstanding_ping->sent_at < policy.pong) return Verdict::Nothing;
  return now - timing.last_recv >= policy.pong ? Verdict::DeadlineExceeded : Verdict::Nothing;
}

}  // namespace

KeepalivePolicy keepalive_policy_for(uint64_t keep_alive_seconds) noexcept {
  const auto idle = std::clamp<uint64_t>(keep_alive_seconds, 15, 60);
  // 40 gives 20 s; 15 gives 7, raised to 10; 60 gives 30, lowered to 25.
  const auto pong = std::clamp<uint64_t>(idle / 2, 10, 25);
  return {seconds(idle), seconds(pong)};
}

KeepalivePolicy ws_keepalive_policy() noexcept {
  return keepalive_policy_for(core::network_profile_snapshot().websocket_keep_alive_seconds);
}

std::chrono::milliseconds heartbeat_interval() noexcept {
  const uint64_t h = static_cast<uint64_t>(kHeartbeatBaseInterval.count());
  // h = 5000 gives j = 1000, so the result is 4000 plus 0..2000.
  const uint64_t j = std::max<uint64_t>(h / 5, 1);
  return std::chrono::milliseconds(h - j + core::thread_random_u64() % (2 * j + 1));
}

Task<WsStatus> ws_send_ping(WsStreamPtr stream, rt::LimitClock clock) {
  if (stream->is_closed()) co_return closed_error();
  auto guard = co_await stream->writer_lock().lock();
  // The tunnel may have closed during the wait for the lock.
  if (stream->is_closed()) co_return closed_error();
  const uint64_t id = stream->next_ping_id();
  // Recorded before the write, so that a fast pong finds its ping.
  const bool already_outstanding = stream->with_timing([&](WsTiming& t) {
    if (t.outstanding_ping) return true;
    t.outstanding_ping = WsTiming::OutstandingPing{id, clock.now()};
    return false;
  });
  if (already_outstanding) co_return rt::ok_status;

  uint8_t payload[8];
  core::store_be64(payload, id);
  detail::FrameWriteRun run(*stream);
  auto sent = co_await run.add_frame(kOpPing, payload, true, kControlWriteDeadline);
  if (sent) sent = co_await run.flush(kControlWriteDeadline);
  // A failed send leaves no ping outstanding. After a good one the pong time runs from the end of
  // the write, unless this ping is no longer the outstanding one.
  stream->with_timing([&](WsTiming& t) {
    if (!sent) {
      t.outstanding_ping.reset();
    } else if (t.outstanding_ping && t.outstanding_ping->id == id) {
      t.outstanding_ping->sent_at = clock.now();
    }
  });
  co_return sent;
}

Heartbeat::Heartbeat(Clock::time_point now) : next_check_(now + heartbeat_interval()) {}

rt::Result<HeartbeatStep, ConnectionError> Heartbeat::check(WsStream& stream, Clock::time_point now) {
  if (stream.is_closed()) return rt::err(ConnectionError::other("WebSocket closed"));
  const KeepalivePolicy policy = ws_keepalive_policy();
  switch (stream.with_timing([&](WsTiming& t) { return decide(t, policy, now); })) {
    case Verdict::Nothing:
      next_check_ = now + heartbeat_interval();
      return HeartbeatStep::Wait;
    case Verdict::SendPing:
      // No check is due until the owner calls ping_sent.
      next_check_ = Clock::time_point::max();
      return HeartbeatStep::SendPing;
    case Verdict::DeadlineExceeded:
      break;
  }
  network_reports().run_recovery(core::snapshot_generations(), stream.host(),
                                 RecoveryCause::EstablishedStall);
  stream.mark_closed();
  return rt::err(ConnectionError::other("WebSocket heartbeat pong deadline exceeded"));
}

void Heartbeat::ping_sent(Clock::time_point now) noexcept { next_check_ = now + heartbeat_interval(); }

}  // namespace zelpor::ws
