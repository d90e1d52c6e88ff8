// The AmneziaWG part of the engine's state: the profile, the cookies of the
// peers, the circuit breaker, the status counters, the tunnel slot with its
// generation, the dial lock and the VPN uplink mode. The engine's owner
// holds it and attaches it with attach_awg_state, which also attaches the
// profile's and the cookies' share to the attach points of their folders;
// the accessors of profile.h, cookie.h, breaker.h, status.h, tunnel.h,
// acquire.cpp and vpn.h forward to it.
//
// The resets it offers the engine's lifecycle steps: the circuit breaker
// closed (breaker.cpp) and the running tunnel dropped (tunnel.cpp); the
// status counters reset through `counters`. Each takes only the lock of
// what it resets.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "awg/io/breaker.h"
#include "awg/io/status.h"
#include "awg/profile/profile.h"
#include "awg/protocol/cookie.h"
#include "core/state.h"
#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"

namespace zelpor::awg {

class AwgPeerSession;

struct AwgState {
  static constexpr std::string_view kPartName = "AmneziaWG state";

  AwgProfileState profile;
  CookieTable cookies;
  // Inside the tunnel slot's lock, outside the profile's lock.
  core::Guarded<AwgCircuitBreaker> breaker;
  AwgStatusCounters counters;
  // The running tunnel, behind a short reader-writer lock (outside the
  // breaker's and the profile's locks), and the generation a new tunnel
  // must carry to be installed.
  core::Guarded<std::shared_ptr<AwgPeerSession>> tunnel;
  std::atomic<uint64_t> tunnel_generation{1};
  // The only task that holds it dials the peer.
  rt::AsyncMutex dial_mutex;
  // Where the failover of one tunnel generation and network generation goes
  // on when it ran out of its overall time with fallbacks left (or its task
  // ended early): the fallback to probe next, so that the next acquisition
  // continues it. Absent when no failover is under way. Only the holder of
  // the dial lock touches it.
  struct FailoverProgress {
    uint64_t revision = 0;
    uint64_t network = 0;
    std::optional<std::size_t> next;
  };
  FailoverProgress failover_progress;
  // The task of the dial that holds the dial lock (acquire.cpp): it outlives
  // the acquisition that started it, and hands back the session it
  // registered.
  using DialTask = rt::JoinHandle<std::weak_ptr<AwgPeerSession>>;
  // That task with the profile name and the endpoint its lines name.
  struct RunningDial {
    DialTask task;
    std::string profile_name;
    std::string endpoint;
  };
  std::atomic<int32_t> vpn_uplink_mode{0};

  // Moves the tunnel generation on (tunnel.cpp); what runs for the old one
  // in the background (a failover) is cancelled.
  void advance_tunnel_generation() noexcept;
  // Cancelled once the tunnel generation has moved past `revision` (at once
  // when it has already).
  rt::CancellationToken generation_token(uint64_t revision);
  // Closed, with no failures, under the breaker's write lock.
  void reset_breaker();
  // Takes the registered session out and cancels it, and moves the tunnel
  // generation on so that a dial under way is not registered either.
  void drop_tunnel();
  // Keeps the dial just started, for end_dial_task.
  void keep_dial_task(RunningDial dial);
  // Aborts the dial under way, if any, wherever it waits (a new network, a
  // stop); the dial, to wait for its end.
  RunningDial end_dial_task();

 private:
  // The token of the current tunnel generation, made on first use.
  std::mutex generation_token_mutex_;
  std::optional<rt::CancellationToken> generation_token_;
  std::mutex dial_task_mutex_;
  RunningDial dial_task_;
};

// The engine's owner only.
void attach_awg_state(AwgState& state) noexcept;
// The attached part: this folder's accessors, and tests.
AwgState& awg_state() noexcept;

}  // namespace zelpor::awg
