// The standby WebSocket pools of one MTProto proxy session: tunnels opened
// ahead of time per data-centre target, so that a session can start
// relaying without waiting for a dial. Demand per target decides how many
// sockets each pool keeps; background fills dial the user's Worker or the
// proxy domains; a take hands the oldest fresh socket to a session; an
// upkeep task sweeps stale sockets every 10 s; a close empties everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frontend/dc_target.h"
#include "frontend/parked_tunnel.h"
#include "mtproto/uplinks.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/ws_stream.h"

namespace zelpor::mtproto {

using DcHostMap = std::map<int, std::string>;

// Demand is fresh while its last sighting lies less than this many whole
// seconds back.
inline constexpr uint64_t kDemandFreshSecs = 600;
// Sockets one pool may hold.
inline constexpr std::size_t kStandbyPoolLimit = 8;
// Room the queue is created with.
inline constexpr std::size_t kStandbyQueueReserve = 16;
// Oldest socket a session takes, on a mobile network and otherwise.
inline constexpr uint64_t kTakeMaxAgeMobileSecs = 22;
inline constexpr uint64_t kTakeMaxAgeSecs = 45;
// Age at which the upkeep drops a parked socket.
inline constexpr int64_t kStandbyStaleSecs = 121;
inline constexpr std::chrono::seconds kUpkeepPeriod{10};
// Time-out of one fill dial to a proxy-domain host.
inline constexpr double kAnycastFillTimeoutSecs = 3.5;
// Most standby sockets a target ever asks for.
inline constexpr int32_t kMaxStandbyPerTarget = 4;

// Whole seconds since the UNIX epoch by the wall clock; 0 before it.
uint64_t wall_clock_secs() noexcept;

struct WsDemand {
  uint64_t count = 0;
  uint64_t useful = 0;
  rt::Clock::time_point last_seen;
};

struct StandbySocket {
  std::string host;  // the Worker host or the "kws" host it was dialled for
  ws::WsStreamPtr conn;
  uint64_t parked_at = 0;         // wall-clock UNIX seconds
  frontend::ParkedWatch watch{};  // the read that watches the parked tunnel
  // Reserved on the tunnel's loop for the session that will take it there.
  rt::LoopSeat seat{};
};

// A count per loop, for the few loops one pool meets.
class LoopCounts {
 public:
  std::size_t of(const rt::Executor& loop) const noexcept;
  void add(const rt::Executor& loop);
  // Never below 0.
  void remove(const rt::Executor& loop) noexcept;
  // Every loop counted so far, with its count, in the order first counted.
  const std::vector<std::pair<rt::Executor, std::size_t>>& entries() const noexcept { return counts_; }

 private:
  std::vector<std::pair<rt::Executor, std::size_t>> counts_;
};

// A tiny test-and-set lock for the short queue operations.
class SpinMutex {
 public:
  void lock() noexcept {
    while (flag_.test_and_set(std::memory_order_acquire)) flag_.wait(true, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    flag_.clear(std::memory_order_release);
    flag_.notify_one();
  }

 private:
  std::atomic_flag flag_;
};

// The parked sockets of one target and the fill dials promised to it.
// Sockets leaving the pool other than by a take are closed in the
// background on `closer`.
class StandbyPool {
 public:
  explicit StandbyPool(rt::Executor closer) : closer_(std::move(closer)) {}
  // Sockets still parked when the pool goes are let go like any other.
  ~StandbyPool();
  StandbyPool(const StandbyPool&) = delete;
  StandbyPool& operator=(const StandbyPool&) = delete;

  std::size_t ready() const;
  uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }
  const rt::Executor& closer() const noexcept { return closer_; }

 private:
  friend std::optional<StandbySocket> push_standby_socket(StandbyPool&, StandbySocket, std::size_t);
  friend std::optional<StandbySocket> pop_fresh_socket_at(StandbyPool&, uint64_t,
                                                          std::optional<std::string_view>, uint64_t,
                                                          const rt::Executor*);
  friend std::optional<rt::Executor> claim_fresh_socket_loop(StandbyPool&, uint64_t,
                                                             std::optional<std::string_view>, uint64_t);
  friend void release_claim(StandbyPool&, const rt::Executor&) noexcept;
  friend std::vector<StandbySocket> drain_standby_pool(StandbyPool&);
  friend void release_in_flight(StandbyPool&, uint64_t);
  friend uint64_t promise_fill_dials(StandbyPool&, uint64_t);
  friend std::optional<StandbySocket> land_fill_socket(StandbyPool&, StandbySocket, std::size_t);
  friend std::size_t sweep_standby_pool(StandbyPool&, uint64_t);

  mutable SpinMutex mutex_;
  std::deque<StandbySocket> queue_;
  // Sessions on their way to a take, per loop they move to.
  LoopCounts claims_;
  std::atomic<uint64_t> in_flight_{0};
  rt::Executor closer_;
};
using StandbyPoolPtr = std::shared_ptr<StandbyPool>;

// Queue operations (each under the pool's lock for its whole run).
// Parks at the back; gives the socket back when `limit` are parked already.
std::optional<StandbySocket> push_standby_socket(StandbyPool& pool, StandbySocket socket, std::size_t limit);
// The first socket aged 0 .. max_age-1 s at `now`, open, and (with a host)
// dialled for that host; every other socket met on the way is dropped and
// closed in the background. With a `loop`, such a socket served by that
// loop goes before the first (the one claimed for a take running there);
// failing that, one that another loop serves is handed over only when that
// loop seats fewer sessions than `loop`, whose count includes the taker.
std::optional<StandbySocket> pop_fresh_socket_at(StandbyPool& pool, uint64_t max_age_secs,
                                                 std::optional<std::string_view> host, uint64_t now,
                                                 const rt::Executor* loop = nullptr);
std::optional<StandbySocket> pop_fresh_socket(StandbyPool& pool, uint64_t max_age_secs,
                                              std::optional<std::string_view> host,
                                              const rt::Executor* loop = nullptr);
// Claims one of the sockets takes would hand over at `now` on a loop
// whose sockets are not all claimed already, and names that loop, leaving
// the queue as it is; of such loops the one that seats the fewest sessions
// (the first in the queue among equals). Nullopt (and no claim) when there
// is none left (or no transport tells its loop).
std::optional<rt::Executor> claim_fresh_socket_loop(StandbyPool& pool, uint64_t max_age_secs,
                                                    std::optional<std::string_view> host, uint64_t now);
void release_claim(StandbyPool& pool, const rt::Executor& loop) noexcept;
// Every parked socket, in queue order; in_flight becomes 0.
std::vector<StandbySocket> drain_standby_pool(StandbyPool& pool);
// in_flight - n, never below 0.
void release_in_flight(StandbyPool& pool, uint64_t n);
// Promises the fill dials that bring ready + in_flight up to `wanted` and
// returns how many. Reading both counts and adding to in_flight is one
// step, so two takes at once promise each missing socket once.
uint64_t promise_fill_dials(StandbyPool& pool, uint64_t wanted);
// Parks the socket of a promised dial (or gives it back when `limit` are
// parked already) and keeps the promise (in_flight - 1) in the same step:
// a take in between never sees the socket both parked and still coming,
// which would leave the pool one short after its top-up.
std::optional<StandbySocket> land_fill_socket(StandbyPool& pool, StandbySocket socket, std::size_t limit);
// Younger than 121 s at `now` (a negative age counts as fresh) and open.
bool standby_is_fresh(const StandbySocket& socket, uint64_t now);
// Keeps only the fresh sockets, closing the others in the background;
// returns how many were dropped.
std::size_t sweep_standby_pool(StandbyPool& pool, uint64_t now);

// Parks the fresh tunnel of a promised fill dial (closing it when `limit`
// are parked already), keeping the dial's promise (land_fill_socket), and
// watches it while it waits, on the loop that serves its socket: a close
// from the relay, a failure or any frame it sends unasked marks it closed
// and drops it from the pool. A take or a drop ends the watch before the
// tunnel leaves the pool, and so does the end of whatever the socket's
// watch token descends from (park_one: the session's shutdown signal).
void park_and_watch(const StandbyPoolPtr& standby, StandbySocket socket, std::size_t limit);

// The standby pools of one MTProto session.
struct WsPool : std::enable_shared_from_this<WsPool> {
  WsPool(rt::CancellationToken shutdown, rt::Executor executor);

  // Tops up every target with fresh demand and both DC 2 targets, unless
  // the Worker cools down or the dial budget is busy.
  static rt::Task<void> prewarm(std::shared_ptr<WsPool> pool);

  rt::CancellationToken token;  // the session's shutdown signal
  rt::Executor executor;        // where closes run, and fills started off the workers

  mutable std::shared_mutex demand_lock;
  std::unordered_map<frontend::DcTarget, WsDemand> demand;
  mutable std::shared_mutex fill_lock;
  rt::CancellationToken fill_token;
  mutable std::shared_mutex standby_lock;
  std::unordered_map<frontend::DcTarget, StandbyPoolPtr> standby;
  std::atomic<uint64_t> epoch{0};
};
using WsPoolPtr = std::shared_ptr<WsPool>;

WsPoolPtr new_ws_pool_state(rt::CancellationToken shutdown, rt::Executor executor);

StandbyPoolPtr ws_pool_entry(WsPool& pool, int dc, bool media);

void record_ws_demand_at(WsPool& pool, int dc, bool media, rt::Clock::time_point now);
void record_ws_demand(WsPool& pool, int dc, bool media);
void bump_ws_demand(WsPool& pool, int dc, bool media);
bool demand_is_fresh_at(const WsPool& pool, int dc, bool media, rt::Clock::time_point now);

// The standby count of a target from its demand: `per_slot` is the
// configured standby count per active slot (1..4).
int32_t standby_count(bool mobile, int32_t per_slot, bool fresh, uint64_t useful, bool dc2);
int32_t ws_pool_target_at(const WsPool& pool, int dc, bool media, rt::Clock::time_point now);
int32_t ws_pool_target(const WsPool& pool, int dc, bool media);

// Starts a fill when ready + in_flight falls short of the standby count.
void ensure_ws_standby(const WsPoolPtr& pool, int dc, bool media, const StandbyPoolPtr& standby);

rt::Task<void> prewarm_dc_target(WsPoolPtr pool, StandbyPoolPtr standby, int dc, bool media, uint64_t n,
                                 uint64_t epoch, rt::CancellationToken fill_token);
// One standby tunnel dialled and parked on the loop the task runs on, whose
// `seat` it holds while parked.
rt::Task<void> park_worker_socket(std::string host, std::string path, double timeout_secs,
                                  StandbyPoolPtr standby, WsPoolPtr pool, rt::CancellationToken fill_token,
                                  uint64_t epoch, rt::LoopSeat seat);
rt::Task<void> park_cdn_socket(std::string host, std::string path, StandbyPoolPtr standby, WsPoolPtr pool,
                               rt::CancellationToken fill_token, uint64_t epoch, rt::LoopSeat seat);

struct PooledUplink {
  std::string host;
  ws::WsStreamPtr conn;
};
// A fresh parked socket for the target (a hit or a miss is counted), and a
// top-up behind it either way. The socket is handed over only once its
// watch has ended, so nothing the session asks for can reach the watch; a
// socket the watch found closed at the last moment is dropped for the next.
rt::Task<std::optional<PooledUplink>> take_pooled_socket(const WsPoolPtr& pool, int dc, bool media);

// A session's claim on one of a target's parked tunnels, from the moment it
// chooses that tunnel's loop until its take is over: sessions on their way
// at the same time choose different tunnels, so that a burst of them
// spreads over the loops of the tunnels instead of piling onto one.
class StandbyClaim {
 public:
  StandbyClaim() = default;
  StandbyClaim(StandbyClaim&& other) noexcept = default;
  StandbyClaim& operator=(StandbyClaim&& other) noexcept;
  ~StandbyClaim() { reset(); }
  void reset() noexcept;

 private:
  friend std::optional<rt::Executor> standby_tunnel_loop(WsPool&, int, bool, StandbyClaim&);
  StandbyPoolPtr standby_;
  rt::Executor loop_;
};

// The loop that serves a tunnel a take for the target would hand over now
// that no other session on its way has claimed, if the pool has one; the
// claim is left in `claim`. A session that moves there first takes a
// tunnel and relays without crossing loops; another take may still come
// first.
std::optional<rt::Executor> standby_tunnel_loop(WsPool& pool, int dc, bool media, StandbyClaim& claim);

// Drops stale and closed sockets of every pool at `now`.
void sweep_ws_pools(WsPool& pool, uint64_t now);
// Every 10 s, the sweep; ends when the pool is gone or the signal fires.
rt::Task<void> maintain_ws_pool(std::weak_ptr<WsPool> pool, rt::CancellationToken shutdown);
// Empties every pool and stops every fill.
void close_ws_pool(WsPool& pool);
rt::Task<void> initial_prewarm(WsPoolPtr pool);

struct WsPoolSnapshot {
  uint64_t warm_ready = 0;
  uint64_t warm_target = 0;
  uint64_t warm_inflight = 0;
  uint64_t dc2_ready = 0;
  uint64_t dc2_target = 0;
  uint64_t dc2_media_ready = 0;
  uint64_t dc2_media_target = 0;
  friend bool operator==(const WsPoolSnapshot&, const WsPoolSnapshot&) = default;
};
WsPoolSnapshot ws_pool_snapshot(const WsPool& pool);

}  // namespace zelpor::mtproto
