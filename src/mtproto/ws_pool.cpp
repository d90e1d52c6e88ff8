/*
 * Keeps WebSocket tunnels dialled in advance per DC and media flag, and replaces them as sessions
 * take them. Demand sets a target count; ensure_ws_standby promises the shortfall in in_flight,
 * prewarm_dc_target spreads it over dial tasks, and park_one lands each tunnel in the queue or
 * gives its promise back. A take pops a tunnel, ends its watch and starts the next top-up. Closing
 * raises the epoch and cancels the fill token before draining, so that dials under way can tell
 * they are outdated. A StandbyPool's queue and claims share its spin lock, while WsPool's maps and
 * fill token have locks of their own.
 */
#include "mtproto/ws_pool.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/uplink_targets.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "core/tuning.h"
#include "frontend/listener.h"
#include "net/budget.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "runtime/strand.h"
#include "ws/frame_reader.h"
#include "ws/send.h"

namespace zelpor::mtproto {

namespace {

const char* media_mark(bool media) { return media ? "m" : ""; }

bool is_dc2(int dc) { return dc == 2; }

// What the fills read of the Cloudflare proxy state, under its lock.
struct UplinkRoute {
  bool enabled = false;
  std::string worker;  // trimmed; empty for the proxy-domain route
  std::vector<std::string> domains;
};

// Copies the Worker and the domains in one read, so a caller decides on a consistent pair and
// holds no state lock while it dials. The route may change between two calls, so prewarm_dc_target
// reads it again.
UplinkRoute read_uplink_route() {
  UplinkRoute route;
  core::cf_proxy_state().read([&](const core::CfProxyState& s) {
    route.enabled = core::custom_worker_enabled();
    route.worker = std::string(core::trim_white_space(s.custom_worker));
    route.domains = s.domains;
  });
  return route;
}

// Asks the same scope that record_retryable_failure and park_one write to, so what the fills learn
// about a host steers later fills.
bool cooling_down(std::string_view host) {
  return cf::cooldown_remaining(host, cf::CooldownScope::Mtproto) > rt::Clock::duration::zero();
}

// Copied under the lock because close_ws_pool swaps the token. A fill keeps the copy it started
// with, which is the one a later close cancels.
rt::CancellationToken current_fill_token(const WsPool& pool) {
  std::shared_lock lock(pool.fill_lock);
  return pool.fill_token;
}

// Either sign is enough. close_ws_pool raises the epoch before it cancels the old token, so a task
// running between the two steps is caught by the epoch; the token also covers the session's
// shutdown, from which it descends.
bool closed_since(const WsPool& pool, uint64_t epoch, const rt::CancellationToken& fill_token) {
  return pool.epoch.load(std::memory_order_acquire) != epoch || fill_token.is_cancelled();
}

// The copied pointers keep the pools alive and let callers lock each pool and close its sockets
// without holding standby_lock.
std::vector<StandbyPoolPtr> collect_pools(const WsPool& pool) {
  std::vector<StandbyPoolPtr> pools;
  std::shared_lock lock(pool.standby_lock);
  pools.reserve(pool.standby.size());
  for (const auto& [target, standby] : pool.standby) pools.push_back(standby);
  return pools;
}

// Gives back one unit of in_flight however the park task ends, unless the
// socket landed in the pool, which keeps the promise itself.
struct InFlightUnit {
  StandbyPool& pool;
  bool landed = false;
  ~InFlightUnit() {
    if (!landed) release_in_flight(pool, 1);
  }
};

// Only a handshake rejection with a retryable status puts the host on cooldown; other failures
// leave its cooldown as it was.
void record_retryable_failure(const std::string& host, const ws::ConnectionError& error) {
  if (!cf::is_retryable_status(error)) return;
  const auto* rejected = error.as_handshake();
  if (!rejected) return;
  cf::UpgradeRejection rejection = cf::upgrade_rejection_of(*rejected);
  cf::record_rate_limit(host, cf::CooldownScope::Mtproto, &rejection);
}

// One fill dial and the parking of its socket.
rt::Task<void> park_one(std::string host, std::string path, double timeout_secs, bool worker,
                        StandbyPoolPtr standby, WsPoolPtr pool, rt::CancellationToken fill_token,
                        uint64_t epoch, rt::LoopSeat seat) {
  // Declared before the first suspension, so every early co_return below gives the promise back.
  // It refers to a pool that the `standby` parameter keeps alive for the whole task.
  InFlightUnit unit{*standby};
  // The host is not moved here, as the failure record and the parked socket still need it. An
  // empty outer result leaves no error to record; a filled one holds the stream or the dial's
  // error.
  auto dialed = co_await cf::dial_or_shutdown(fill_token, host, std::move(path), timeout_secs,
                                              net::DialFlowClass::Background);
  if (!dialed) co_return;
  if (!*dialed) {
    record_retryable_failure(host, dialed->error());
    co_return;
  }
  ws::WsStreamPtr conn = std::move(dialed->value().stream);
  if (worker) cf::clear_cooldown(host, cf::CooldownScope::Mtproto);
  // The pool may have been drained during the dial. Parking now would refill a closed pool, so the
  // new tunnel is closed instead.
  if (closed_since(*pool, epoch, fill_token)) {
    frontend::spawn_ws_close_task(standby->closer(), std::move(conn));
    co_return;
  }
  StandbySocket socket{std::move(host), std::move(conn), wall_clock_secs()};
  // A child of the session's token, so each parked socket can have its own watch stopped without
  // touching the others, while a session shutdown still reaches them all.
  socket.watch.stop = pool->token.child_token();
  socket.seat = std::move(seat);
  // Checked again just before landing, because a close can run on another thread while the socket
  // is put together.
  if (closed_since(*pool, epoch, fill_token)) {
    frontend::spawn_ws_close_task(standby->closer(), std::move(socket.conn));
    co_return;
  }
  // Set before the call because land_fill_socket gives the unit back itself, even when it refuses
  // the socket. Leaving it false would subtract this dial twice.
  unit.landed = true;
  park_and_watch(standby, std::move(socket), kStandbyPoolLimit);
}

// Ends the watch of a socket leaving the pool other than by a take and
// closes its tunnel.
void let_go(const rt::Executor& closer, StandbySocket& socket) {
  // The watch is told to stop before the close task is started on the same tunnel. The stream is
  // moved out, so the socket must not be used afterwards.
  socket.watch.stop.cancel();
  frontend::spawn_ws_close_task(closer, std::move(socket.conn));
}

// True when `loop` serves the parked tunnel's socket.
bool served_by(const StandbySocket& socket, const rt::Executor& loop) {
  // Needs a non-null conn, so callers test takeable first. A tunnel that names no loop counts as
  // served elsewhere.
  const auto served = frontend::tunnel_loop(*socket.conn);
  return served && rt::same_context(*served, loop);
}

// True when the loop serving the parked tunnel seats fewer sessions than
// `loop`, whose count includes the session taking: the relay moving there
// leaves the loops no less even than they were.
bool seats_fewer_sessions(const StandbySocket& socket, const rt::Executor& loop) {
  const auto served = frontend::tunnel_loop(*socket.conn);
  // With 4 sessions on `loop`, a tunnel loop with 3 qualifies and one with 4 does not. A tunnel
  // that names no loop qualifies in any case.
  return !served || rt::sessions_seated_on(*served) < rt::sessions_seated_on(loop);
}

// Aged 0 .. max_age-1 s at `now`, open, and (with a host) dialled for that
// host: a socket a take hands over.
bool takeable(const StandbySocket& socket, uint64_t max_age_secs, std::optional<std::string_view> host,
              uint64_t now) {
  // Signed, so a wall clock set back gives a negative age instead of a huge one. Such a socket is
  // refused here, though standby_is_fresh keeps it. With a maximum of 45, age 44 passes and 45
  // does not.
  const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(socket.parked_at);
  const bool young = age >= 0 && static_cast<uint64_t>(age) < max_age_secs;
  const bool open = socket.conn && !socket.conn->is_closed();
  const bool same_host = !host || socket.host == *host;
  return young && open && same_host;
}

// The host a take asks for: the Worker's; none on the proxy-domain route.
std::optional<std::string> take_host() {
  // With a Worker set, tunnels dialled for another host are not takeable, so a changed Worker
  // setting retires the old ones. Without one, the host is not compared at all.
  std::string worker;
  core::cf_proxy_state().read(
      [&](const core::CfProxyState& s) { worker = std::string(core::trim_white_space(s.custom_worker)); });
  if (worker.empty()) return std::nullopt;
  return worker;
}

uint64_t take_max_age_secs() { return core::is_mobile() ? kTakeMaxAgeMobileSecs : kTakeMaxAgeSecs; }

// A parked tunnel the relay closed or spoke on: dropped from its pool.
void drop_closed_parked(const std::weak_ptr<StandbyPool>& standby, const ws::WsStream& conn) {
  core::log_debug("WsPool: parked tunnel to {} closed by the relay or sent a frame unasked; dropped",
                  conn.host());
  // The weak pointer lets a watch outlive its pool. The sweep finds the tunnel by its closed
  // state, not by identity, and drops other stale sockets along with it.
  if (auto pool = standby.lock()) sweep_standby_pool(*pool, wall_clock_secs());
}

}  // namespace

uint64_t wall_clock_secs() noexcept {
  const long long now = core::unix_time_secs();
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

void park_and_watch(const StandbyPoolPtr& standby, StandbySocket socket, std::size_t limit) {
  // Copied before the move: once landed, the socket belongs to the queue and another thread may
  // take it at once.
  ws::WsStreamPtr conn = socket.conn;
  frontend::ParkedWatch watch = socket.watch;
  auto refused = land_fill_socket(*standby, std::move(socket), limit);
  if (refused) {
    let_go(standby->closer(), *refused);
    return;
  }
  // Started after landing, so that when the watch reports a closed tunnel the sweep can find it in
  // the queue.
  frontend::spawn_parked_watch(standby->closer(), std::move(conn), std::move(watch),
                               [owner = std::weak_ptr<StandbyPool>(standby)](const ws::WsStream& closed) {
                                 drop_closed_parked(owner, closed);
                               });
}

// ---- Queue operations ------------------------------------------------------

StandbyPool::~StandbyPool() {
  // No lock is needed, since a pool being destroyed has no other user. Its watches hold weak
  // pointers and can no longer reach it.
  for (auto& socket : queue_) let_go(closer_, socket);
}

std::size_t StandbyPool::ready() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// Leaves in_flight alone, unlike land_fill_socket, so it fits a socket that no promise stands
// behind.
std::optional<StandbySocket> push_standby_socket(StandbyPool& pool, StandbySocket socket, std::size_t limit) {
  std::lock_guard lock(pool.mutex_);
  if (pool.queue_.size() >= limit) return socket;
  pool.queue_.push_back(std::move(socket));
  return std::nullopt;
}

std::optional<StandbySocket> pop_fresh_socket_at(StandbyPool& pool, uint64_t max_age_secs,
                                                 std::optional<std::string_view> host, uint64_t now,
                                                 const rt::Executor* loop) {
  std::optional<StandbySocket> found;
  // Collected under the lock and closed after it, which keeps the spin lock short.
  std::vector<StandbySocket> dropped;
  {
    std::lock_guard lock(pool.mutex_);
    auto& queue = pool.queue_;
    // Drops from the front only, up to the first takeable socket; unfit ones further back stay for
    // a later take or the sweep. A socket aged 60 s is dropped here although the sweep would keep
    // it until 121 s.
    while (!queue.empty() && !takeable(queue.front(), max_age_secs, host, now)) {
      dropped.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    auto taken = queue.begin();
    // The front is known to be takeable here. With A on loop 1 ahead of B on loop 2, a taker on
    // loop 2 gets B and A stays at the front.
    if (loop && taken != queue.end() && !served_by(*taken, *loop)) {
      // One this loop serves; else the first whose loop seats fewer
      // sessions than this one, as the relay moves there for its whole run.
      auto chosen = std::find_if(std::next(taken), queue.end(), [&](const StandbySocket& socket) {
        return takeable(socket, max_age_secs, host, now) && served_by(socket, *loop);
      });
      if (chosen == queue.end())
        chosen = std::find_if(taken, queue.end(), [&](const StandbySocket& socket) {
          return takeable(socket, max_age_secs, host, now) && seats_fewer_sessions(socket, *loop);
        });
      // May be the end of the queue. The take then finds nothing although takeable tunnels remain,
      // because each would move the relay to a loop at least as busy.
      taken = chosen;
    }
    if (taken != queue.end()) {
      found = std::move(*taken);
      queue.erase(taken);
    }
  }
  // This only asks the watch to stop; take_pooled_socket waits for its end before it hands the
  // tunnel over.
  if (found) found->watch.stop.cancel();
  for (auto& socket : dropped) let_go(pool.closer(), socket);
  return found;
}

std::optional<rt::Executor> claim_fresh_socket_loop(StandbyPool& pool, uint64_t max_age_secs,
                                                    std::optional<std::string_view> host, uint64_t now) {
  std::lock_guard lock(pool.mutex_);
  // The takeable sockets of each loop, in the order the queue meets them.
  LoopCounts fresh;
  for (const auto& socket : pool.queue_) {
    // Skipped but not removed: a claim only counts, and the dropping is left to takes and sweeps.
    if (!takeable(socket, max_age_secs, host, now)) continue;
    if (auto loop = frontend::tunnel_loop(*socket.conn)) fresh.add(*loop);
  }
  std::optional<rt::Executor> chosen;
  unsigned fewest = 0;
  for (const auto& [loop, sockets] : fresh.entries()) {
    // Claims are counted per loop, not tied to a particular socket. With two tunnels on loop 1,
    // one on loop 2 and one claim on each, loop 2 is used up and loop 1 is chosen, however many
    // sessions it seats.
    if (pool.claims_.of(loop) >= sockets) continue;
    const unsigned seated = rt::sessions_seated_on(loop);
    // The strict comparison keeps the loop met first when the seat counts are equal.
    if (!chosen || seated < fewest) {
      chosen = loop;
      fewest = seated;
    }
  }
  // Added under the lock that covered the count, so two sessions arriving together cannot both
  // claim a loop's last tunnel.
  if (chosen) pool.claims_.add(*chosen);
  return chosen;
}

// Between a take and this call the tunnel is gone but its claim still counts. Of two tunnels with
// one claim, one tunnel and one claim remain, so the loop looks used up until the release.
void release_claim(StandbyPool& pool, const rt::Executor& loop) noexcept {
  std::lock_guard lock(pool.mutex_);
  pool.claims_.remove(loop);
}

// Compares contexts rather than executors, so different executors of one loop share a count. A
// loop not met yet counts as 0.
std::size_t LoopCounts::of(const rt::Executor& loop) const noexcept {
  for (const auto& [counted, count] : counts_)
    if (rt::same_context(counted, loop)) return count;
  return 0;
}

void LoopCounts::add(const rt::Executor& loop) {
  for (auto& [counted, count] : counts_)
    if (rt::same_context(counted, loop)) {
      ++count;
      return;
    }
  counts_.emplace_back(loop, 1);
}

// An entry that reaches 0 stays in the list, which keeps the order of entries. The check on the
// count stops the unsigned value from wrapping.
void LoopCounts::remove(const rt::Executor& loop) noexcept {
  for (auto& [counted, count] : counts_)
    if (rt::same_context(counted, loop) && count > 0) {
      --count;
      return;
    }
}

std::optional<StandbySocket> pop_fresh_socket(StandbyPool& pool, uint64_t max_age_secs,
                                              std::optional<std::string_view> host,
                                              const rt::Executor* loop) {
  return pop_fresh_socket_at(pool, max_age_secs, host, wall_clock_secs(), loop);
}

std::vector<StandbySocket> drain_standby_pool(StandbyPool& pool) {
  std::lock_guard lock(pool.mutex_);
  std::vector<StandbySocket> drained(std::make_move_iterator(pool.queue_.begin()),
                                     std::make_move_iterator(pool.queue_.end()));
  // The moved-from sockets are still in the deque until this clears them. Claims are left alone,
  // as their holders release them.
  pool.queue_.clear();
  // Dials under way still give back their unit later, which is why release_in_flight stops at 0.
  pool.in_flight_.store(0, std::memory_order_release);
  return drained;
}

void release_in_flight(StandbyPool& pool, uint64_t n) {
  uint64_t current = pool.in_flight_.load(std::memory_order_acquire);
  // A plain subtraction could wrap: releasing 3 from 2 must give 0. A failed exchange reloads
  // `current`, so the floor is worked out anew. It takes no lock, which lets land_fill_socket call
  // it while holding the pool's.
  while (!pool.in_flight_.compare_exchange_weak(current, current > n ? current - n : 0,
                                                std::memory_order_acq_rel)) {
  }
}

uint64_t promise_fill_dials(StandbyPool& pool, uint64_t wanted) {
  std::lock_guard lock(pool.mutex_);
  // With 4 wanted, 1 parked and 2 in flight, one dial is promised. Stale or closed sockets count
  // as parked until something drops them. The caller must see that each promised unit is landed or
  // released.
  const uint64_t counted = pool.queue_.size() + pool.in_flight_.load(std::memory_order_acquire);
  if (counted >= wanted) return 0;
  const uint64_t shortfall = wanted - counted;
  pool.in_flight_.fetch_add(shortfall, std::memory_order_acq_rel);
  return shortfall;
}

std::optional<StandbySocket> land_fill_socket(StandbyPool& pool, StandbySocket socket, std::size_t limit) {
  std::lock_guard lock(pool.mutex_);
  // Comes before the limit check because a refused socket ends its dial's promise too.
  release_in_flight(pool, 1);
  if (pool.queue_.size() >= limit) return socket;
  pool.queue_.push_back(std::move(socket));
  return std::nullopt;
}

bool standby_is_fresh(const StandbySocket& socket, uint64_t now) {
  const int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(socket.parked_at);
  // Age 120 is kept and 121 dropped. The signed comparison keeps a socket whose parking time lies
  // ahead of a clock that was set back.
  return age < kStandbyStaleSecs && socket.conn && !socket.conn->is_closed();
}

std::size_t sweep_standby_pool(StandbyPool& pool, uint64_t now) {
  std::vector<StandbySocket> dropped;
  {
    std::lock_guard lock(pool.mutex_);
    // Rebuilt in queue order, so the oldest kept socket stays at the front, where takes look
    // first.
    std::deque<StandbySocket> kept;
    for (auto& socket : pool.queue_) {
      if (standby_is_fresh(socket, now))
        kept.push_back(std::move(socket));
      else
        dropped.push_back(std::move(socket));
    }
    pool.queue_ = std::move(kept);
  }
  for (auto& socket : dropped) let_go(pool.closer(), socket);
  return dropped.size();
}

// ---- Pool state and demand -------------------------------------------------

WsPool::WsPool(rt::CancellationToken shutdown, rt::Executor ex)
    : token(std::move(shutdown)), executor(std::move(ex)), fill_token(token.child_token()) {}

WsPoolPtr new_ws_pool_state(rt::CancellationToken shutdown, rt::Executor executor) {
  return std::make_shared<WsPool>(std::move(shutdown), std::move(executor));
}

// The usual case needs only the shared lock. Close drains a pool but leaves its entry in the map,
// so a target keeps the same StandbyPool for the session.
StandbyPoolPtr ws_pool_entry(WsPool& pool, int dc, bool media) {
  const frontend::DcTarget target{dc, media};
  {
    std::shared_lock lock(pool.standby_lock);
    if (auto it = pool.standby.find(target); it != pool.standby.end()) return it->second;
  }
  std::unique_lock lock(pool.standby_lock);
  // Another thread may have added the entry between the two locks; the lookup then finds it and
  // nothing is created twice.
  auto& entry = pool.standby[target];
  if (!entry) entry = std::make_shared<StandbyPool>(pool.executor);
  return entry;
}

void record_ws_demand_at(WsPool& pool, int dc, bool media, rt::Clock::time_point now) {
  uint64_t count = 0;
  {
    std::unique_lock lock(pool.demand_lock);
    // A new entry starts at 0 and is raised below, so the first sighting gives a count of 1.
    // `useful` is left as it was.
    auto [it, inserted] = pool.demand.try_emplace(frontend::DcTarget{dc, media}, WsDemand{0, 0, now});
    it->second.last_seen = now;
    count = ++it->second.count;
  }
  core::log_debug("WsPool: demand recorded for DC{}{} (count={})", dc, media_mark(media), count);
}

void record_ws_demand(WsPool& pool, int dc, bool media) {
  record_ws_demand_at(pool, dc, media, rt::Clock::now());
}

void bump_ws_demand(WsPool& pool, int dc, bool media) {
  std::unique_lock lock(pool.demand_lock);
  // A target without recorded demand is ignored, and last_seen does not move, so this alone cannot
  // keep demand fresh.
  if (auto it = pool.demand.find(frontend::DcTarget{dc, media}); it != pool.demand.end()) ++it->second.useful;
}

namespace {
bool entry_is_fresh(const WsDemand& d, rt::Clock::time_point now) {
  return now - d.last_seen < std::chrono::seconds(kDemandFreshSecs);
}
}  // namespace

bool demand_is_fresh_at(const WsPool& pool, int dc, bool media, rt::Clock::time_point now) {
  std::shared_lock lock(pool.demand_lock);
  auto it = pool.demand.find(frontend::DcTarget{dc, media});
  return it != pool.demand.end() && entry_is_fresh(it->second, now);
}

// With 3 per slot off mobile, fresh demand with `useful` at 2 gives 3, fresh demand with `useful`
// at 1 gives 2, and DC 2 without fresh demand gives 2. Any other target without fresh demand gives
// 0. On mobile the result is at most 1.
int32_t standby_count(bool mobile, int32_t per_slot, bool fresh, uint64_t useful, bool dc2) {
  if (mobile) return (dc2 || fresh) ? 1 : 0;
  if (fresh && useful > 1) return per_slot >= 2 ? std::min(per_slot, kMaxStandbyPerTarget) : 1;
  if (fresh || dc2) return per_slot >= 2 ? 2 : 1;
  return 0;
}

int32_t ws_pool_target_at(const WsPool& pool, int dc, bool media, rt::Clock::time_point now) {
  bool fresh = false;
  uint64_t useful = 0;
  {
    std::shared_lock lock(pool.demand_lock);
    if (auto it = pool.demand.find(frontend::DcTarget{dc, media}); it != pool.demand.end()) {
      fresh = entry_is_fresh(it->second, now);
      useful = it->second.useful;
    }
  }
  return standby_count(core::is_mobile(), core::mtproto_standby_per_active_slot(), fresh, useful, is_dc2(dc));
}

int32_t ws_pool_target(const WsPool& pool, int dc, bool media) {
  return ws_pool_target_at(pool, dc, media, rt::Clock::now());
}

// ---- Filling -----------------------------------------------------------------

void ensure_ws_standby(const WsPoolPtr& pool, int dc, bool media, const StandbyPoolPtr& standby) {
  // Every check that can end the fill early comes before the promise, so none of these returns has
  // a unit to give back.
  const int32_t target = ws_pool_target(*pool, dc, media);
  if (target <= 0) return;
  const UplinkRoute route = read_uplink_route();
  if (!route.enabled) return;
  if (!route.worker.empty()) {
    if (cooling_down(route.worker)) return;
  } else if (route.domains.empty()) {
    return;
  }
  // From here the promised units belong to the fill task, which must release them or pass each to
  // a dial task.
  const uint64_t shortfall = promise_fill_dials(*standby, static_cast<uint64_t>(target));
  if (shortfall == 0) return;
  // A close between this read and the copy of the fill token pairs the old epoch with the new
  // token; closed_since still notices through the epoch.
  const uint64_t epoch = pool->epoch.load(std::memory_order_acquire);
  // On the caller's own loop, where the fill waits behind the session that
  // took (prewarm_dc_target): waking another loop now would put that
  // loop's thread ahead of the session on its processor.
  rt::spawn_detached(
      rt::current_loop_or(pool->executor),
      prewarm_dc_target(pool, standby, dc, media, shortfall, epoch, current_fill_token(*pool)));
}

rt::Task<void> prewarm_dc_target(WsPoolPtr pool, StandbyPoolPtr standby, int dc, bool media, uint64_t n,
                                 uint64_t epoch, rt::CancellationToken fill_token) {
  // A take's session goes first: its relay's first message leaves before
  // the dials (on other loops) begin.
  co_await rt::after_queued_work();
  // The task has waited since the promise was made, so the close, the route and the cooldown are
  // checked again. Each exit before the dials start releases all n units, otherwise later top-ups
  // would count dials that never come.
  if (closed_since(*pool, epoch, fill_token)) {
    release_in_flight(*standby, n);
    co_return;
  }
  const int remapped = core::dc_remap(dc);
  const UplinkRoute route = read_uplink_route();
  if (!route.enabled) {
    release_in_flight(*standby, n);
    co_return;
  }
  if (!route.worker.empty()) {
    if (cooling_down(route.worker)) {
      release_in_flight(*standby, n);
      co_return;
    }
    const double timeout = worker_dial_timeout_secs();
    for (uint64_t i = 0; i < n; ++i) {
      // Built anew for each dial, because worker_target puts a fresh session id in every path.
      cf::UplinkTarget target = worker_target(route.worker, remapped, media);
      // A seat is reserved for each dial, and the dial runs on the loop that seat belongs to. The
      // seat then moves along with the socket into the queue.
      auto place = rt::reserve_session_seat(pool->executor);
      rt::spawn_detached(place.loop,
                         park_worker_socket(std::move(target.host), std::move(target.path), timeout, standby,
                                            pool, fill_token, epoch, std::move(place.seat)));
    }
    // Nothing is released here: each spawned task now holds one unit.
    co_return;
  }
  if (route.domains.empty()) {
    release_in_flight(*standby, n);
    co_return;
  }
  std::vector<std::string> ranked = cf::domain_balancer().read(
      [&](const cf::DomainBalancer& b) { return b.ranked_domains(remapped, media); });
  std::vector<std::string> candidates;
  // Filters without reordering, so the balancer's ranking still decides which domain is dialled
  // first.
  for (auto& domain : ranked)
    if (!cooling_down(domain)) candidates.push_back(std::move(domain));
  if (candidates.empty()) {
    release_in_flight(*standby, n);
    co_return;
  }
  for (uint64_t j = 0; j < n; ++j) {
    // Goes round the candidates in rank order: 3 dials over 2 domains use the first, the second
    // and the first again.
    cf::UplinkTarget target = cf::anycast_target(remapped, candidates[j % candidates.size()]);
    auto place = rt::reserve_session_seat(pool->executor);
    rt::spawn_detached(place.loop, park_cdn_socket(std::move(target.host), std::move(target.path), standby,
                                                   pool, fill_token, epoch, std::move(place.seat)));
  }
}

rt::Task<void> park_worker_socket(std::string host, std::string path, double timeout_secs,
                                  StandbyPoolPtr standby, WsPoolPtr pool, rt::CancellationToken fill_token,
                                  uint64_t epoch, rt::LoopSeat seat) {
  // Not a coroutine itself: it returns park_one's task, whose frame takes over the arguments. The
  // `true` lets a successful dial clear the Worker's cooldown.
  return park_one(std::move(host), std::move(path), timeout_secs, true, std::move(standby), std::move(pool),
                  std::move(fill_token), epoch, std::move(seat));
}

rt::Task<void> park_cdn_socket(std::string host, std::string path, StandbyPoolPtr standby, WsPoolPtr pool,
                               rt::CancellationToken fill_token, uint64_t epoch, rt::LoopSeat seat) {
  // Uses the fixed time-out, and passes false so that a successful dial leaves the domain's
  // cooldown untouched.
  return park_one(std::move(host), std::move(path), kAnycastFillTimeoutSecs, false, std::move(standby),
                  std::move(pool), std::move(fill_token), epoch, std::move(seat));
}

// ---- Taking, upkeep, closing, reporting ----------------------------------------

rt::Task<std::optional<PooledUplink>> take_pooled_socket(const WsPoolPtr& pool, int dc, bool media) {
  const std::optional<std::string> worker = take_host();
  StandbyPoolPtr standby = ws_pool_entry(*pool, dc, media);
  const uint64_t max_age = take_max_age_secs();
  std::optional<std::string_view> host;
  // A view into `worker`, which must therefore stay alive across the awaits below.
  if (worker) host = *worker;
  // The claim of a take on this loop names a socket this loop serves.
  const rt::Executor loop = rt::without_strand(co_await rt::current_executor());
  std::optional<StandbySocket> socket;
  // A tunnel can fail between the pop and the end of its watch, so the loop goes on until one
  // survives or the pool offers none.
  while ((socket = pop_fresh_socket(*standby, max_age, host, &loop))) {
    if (co_await frontend::end_parked_watch(socket->watch, *socket->conn)) break;
    let_go(standby->closer(), *socket);
  }
  core::engine_counters().increment(socket ? core::kPoolHits : core::kPoolMisses);
  // Runs after the pop, so the tunnel just taken is already missing from the count and its
  // replacement gets promised.
  ensure_ws_standby(pool, dc, media, standby);
  if (!socket) co_return std::nullopt;
  co_return PooledUplink{std::move(socket->host), std::move(socket->conn)};
}

StandbyClaim& StandbyClaim::operator=(StandbyClaim&& other) noexcept {
  if (this != &other) {
    // The claim held so far is released before it is overwritten, or its loop would stay counted.
    // The move empties other.standby_, so the source releases nothing later.
    reset();
    standby_ = std::move(other.standby_);
    loop_ = std::move(other.loop_);
  }
  return *this;
}

void StandbyClaim::reset() noexcept {
  // A non-null standby_ is what marks a held claim; loop_ means nothing without it. Clearing it
  // makes a second reset harmless.
  if (standby_) release_claim(*standby_, loop_);
  standby_.reset();
}

std::optional<rt::Executor> standby_tunnel_loop(WsPool& pool, int dc, bool media, StandbyClaim& claim) {
  // Released first, so that a claim the session still holds does not count against its own new
  // choice.
  claim.reset();
  const std::optional<std::string> worker = take_host();
  std::optional<std::string_view> host;
  if (worker) host = *worker;
  StandbyPoolPtr standby;
  {
    std::shared_lock lock(pool.standby_lock);
    // Looks up without creating: asking for a loop must not add an empty pool for the target.
    if (auto it = pool.standby.find(frontend::DcTarget{dc, media}); it != pool.standby.end())
      standby = it->second;
  }
  if (!standby) return std::nullopt;
  auto loop = claim_fresh_socket_loop(*standby, take_max_age_secs(), host, wall_clock_secs());
  if (loop) {
    claim.standby_ = std::move(standby);
    claim.loop_ = *loop;
  }
  return loop;
}

void sweep_ws_pools(WsPool& pool, uint64_t now) {
  for (const auto& standby : collect_pools(pool)) sweep_standby_pool(*standby, now);
}

rt::Task<void> maintain_ws_pool(std::weak_ptr<WsPool> pool, rt::CancellationToken shutdown) {
  rt::Interval timer(co_await rt::current_executor(), kUpkeepPeriod);
  // This tick is spent before the loop, so it triggers no sweep.
  co_await timer.tick();
  for (;;) {
    auto tick = timer.tick();
    const auto ticked = co_await rt::run_until_cancelled(shutdown, std::move(tick));
    if (!ticked) co_return;
    // Locked for one sweep at a time, so the task does not keep the pool alive while it waits.
    WsPoolPtr held = pool.lock();
    if (!held) co_return;
    sweep_ws_pools(*held, wall_clock_secs());
  }
}

void close_ws_pool(WsPool& pool) {
  // The epoch goes up before anything is drained, so a dial finishing during the close sees that
  // it is outdated and does not park.
  pool.epoch.fetch_add(1, std::memory_order_acq_rel);
  rt::CancellationToken old;
  {
    std::unique_lock lock(pool.fill_lock);
    old = pool.fill_token;
    // The new token keeps the pool usable: fills started after the close run under it. The old one
    // is cancelled outside the lock, so tasks it wakes can take fill_lock.
    pool.fill_token = pool.token.child_token();
  }
  old.cancel();
  for (const auto& standby : collect_pools(pool)) {
    for (auto& socket : drain_standby_pool(*standby)) let_go(standby->closer(), socket);
  }
}

rt::Task<void> WsPool::prewarm(std::shared_ptr<WsPool> pool) {
  const UplinkRoute route = read_uplink_route();
  if (!route.enabled || (route.worker.empty() && route.domains.empty())) co_return;
  if (!route.worker.empty() && cooling_down(route.worker)) {
    core::log_debug("WsPool::prewarm: skipped (user worker is in cooldown)");
    co_return;
  }
  const bool admitted = co_await net::dial_budget()->can_admit(net::DialFlowClass::Background);
  if (!admitted) {
    core::log_line("WsPool::prewarm: skipped (dial budget busy or queued user flow)");
    co_return;
  }
  // Collected first because ensure_ws_standby locks demand_lock again through ws_pool_target, and
  // one thread must not lock a shared_mutex twice.
  std::vector<frontend::DcTarget> targets;
  {
    const auto now = rt::Clock::now();
    std::shared_lock lock(pool->demand_lock);
    for (const auto& [target, d] : pool->demand)
      if (entry_is_fresh(d, now)) targets.push_back(target);
  }
  const std::array<frontend::DcTarget, 2> dc2_targets{frontend::DcTarget{2, false},
                                                      frontend::DcTarget{2, true}};
  // DC 2 gets standby sockets even without demand, so both its targets are added unless fresh
  // demand has listed them already.
  for (const frontend::DcTarget& dc2 : dc2_targets)
    if (std::find(targets.begin(), targets.end(), dc2) == targets.end()) targets.push_back(dc2);
  for (const frontend::DcTarget& t : targets)
    ensure_ws_standby(pool, t.dc, t.media, ws_pool_entry(*pool, t.dc, t.media));
}

rt::Task<void> initial_prewarm(WsPoolPtr pool) { co_await WsPool::prewarm(std::move(pool)); }

WsPoolSnapshot ws_pool_snapshot(const WsPool& pool) {
  // Copied so that standby_lock is free while each pool is read. The figures are read one after
  // another, so they may not all belong to the same moment.
  std::vector<std::pair<frontend::DcTarget, StandbyPoolPtr>> pairs;
  {
    std::shared_lock lock(pool.standby_lock);
    pairs.assign(pool.standby.begin(), pool.standby.end());
  }
  WsPoolSnapshot snap;
  const frontend::DcTarget dc2_chat{2, false};
  const frontend::DcTarget dc2_media{2, true};
  bool seen_chat = false;
  bool seen_media = false;
  for (const auto& [target, standby] : pairs) {
    const uint64_t ready = standby->ready();
    const uint64_t wanted = static_cast<uint64_t>(std::max(0, ws_pool_target(pool, target.dc, target.media)));
    snap.warm_ready += ready;
    snap.warm_target += wanted;
    snap.warm_inflight += standby->in_flight();
    if (target == dc2_chat) {
      seen_chat = true;
      snap.dc2_ready = ready;
      snap.dc2_target = wanted;
    } else if (target == dc2_media) {
      seen_media = true;
      snap.dc2_media_ready = ready;
      snap.dc2_media_target = wanted;
    }
  }
  // A DC 2 target without a pool yet still counts as wanted. On mobile with no pools at all, the
  // two targets of 1 give a warm_target of 2 and a warm_ready of 0.
  if (!seen_chat) {
    snap.dc2_target = static_cast<uint64_t>(std::max(0, ws_pool_target(pool, 2, false)));
    snap.warm_target += snap.dc2_target;
  }
  if (!seen_media) {
    snap.dc2_media_target = static_cast<uint64_t>(std::max(0, ws_pool_target(pool, 2, true)));
    snap.warm_target += snap.dc2_media_target;
  }
  return snap;
}

}  // namespace zelpor::mtproto
