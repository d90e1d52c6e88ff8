/*
 * Keeps a short queue of open WebSocket streams for each DC and media flag, so that a session can
 * often skip the dial. A refill reserves the missing fills in the pool's in-flight count, starts
 * one task for each, and a task either parks its stream or gives its reservation back. Parked
 * streams are watched until a take, an age check, a closed tunnel or a drain removes them. Pool
 * methods hand unwanted streams back to the caller, which closes them after the pool's lock is
 * released. The registry has its own lock, and list_pools copies its entries so that the two locks
 * aren't held together.
 */
#include "socks5/warm_pool.h"

#include <algorithm>
#include <map>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/dial.h"
#include "cloudflare/domain_list.h"
#include "cloudflare/uplink_targets.h"
#include "core/attached_part.h"
#include "core/domain_key.h"
#include "core/json_text.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/tuning.h"
#include "frontend/listener.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "socks5/telegram.h"
#include "frontend/dc_tables.h"
#include "ws/send.h"

namespace zelpor::socks5 {

// ---- one pool --------------------------------------------------------------------

std::size_t Socks5WarmPool::ready() const {
  // Counts what is queued, which can include a socket that has closed but hasn't been dropped yet.
  std::lock_guard guard(lock_);
  return queue_.size();
}

// Runs without the lock from a failed fill and with it from park, so the decrement is a
// compare-and-swap loop. A failed exchange reloads `current` and the test repeats. A plain
// subtraction at 0, after a drain, would wrap to the largest 64-bit value and stop all later
// refills.
void Socks5WarmPool::fill_ended() noexcept {
  uint64_t current = in_flight_.load(std::memory_order_acquire);
  while (current > 0 && !in_flight_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
  }
}

namespace {

// A socket leaving the queue other than by a take: its watch ends and its
// stream goes to be closed.
void let_go(WarmSocket& socket, std::vector<ws::WsStreamPtr>& removed) {
  socket.watch.stop.cancel();
  removed.push_back(std::move(socket.stream));
}

}  // namespace

// With a target of 4, one socket parked and two on the way, this returns 1 and leaves three in
// flight. The caller must start exactly that many fills, since each has to give its reservation
// back through fill_ended or park.
uint64_t Socks5WarmPool::start_missing_fills(std::size_t target) {
  std::lock_guard guard(lock_);
  const uint64_t counted = queue_.size() + in_flight_.load(std::memory_order_acquire);
  // Also guards the unsigned subtraction below: a move to a mobile network can lower the target
  // from 4 to 3 while four sockets are still counted.
  if (counted >= target) return 0;
  const uint64_t missing = target - counted;
  in_flight_.fetch_add(missing, std::memory_order_acq_rel);
  return missing;
}

std::optional<std::size_t> Socks5WarmPool::park(WarmSocket socket, std::size_t target) {
  std::lock_guard guard(lock_);
  // Comes before the size test, so a refused socket ends its fill as well. Otherwise the
  // reservation would stay and the pool would remain one short.
  fill_ended();
  if (queue_.size() >= target) return std::nullopt;
  queue_.push_back(std::move(socket));
  return queue_.size();
}

// Works from the front, where the longest parked sockets are, and removes what it passes over
// instead of putting it back. After a change of Worker host the first take thus clears out sockets
// dialled for the old one.
std::optional<WarmSocket> Socks5WarmPool::take_first(const std::string* host, rt::Clock::duration age_limit,
                                                     std::vector<ws::WsStreamPtr>& unwanted) {
  // Read before the lock is taken. A socket parked while this call waits gets a negative age and
  // simply counts as young.
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  while (!queue_.empty()) {
    WarmSocket front = std::move(queue_.front());
    queue_.pop_front();
    // Strictly below the limit, while prune still keeps a socket of exactly that age: at 22 s on
    // mobile, prune keeps it and a take refuses it.
    const bool young = now - front.parked_at < age_limit;
    // With a host given, the open state isn't tested here; take_watched finds a closed tunnel when
    // it ends the watch.
    const bool wanted = host ? front.host == *host : !front.stream->is_closed();
    if (young && wanted) {
      front.watch.stop.cancel();
      return front;
    }
    let_go(front, unwanted);
  }
  return std::nullopt;
}

// Rebuilds the queue in its old order, so the oldest sockets stay at the front for take_first. The
// streams let go are collected for the caller, and no closing happens under the lock.
void Socks5WarmPool::prune(rt::Clock::duration age_limit, std::vector<ws::WsStreamPtr>& removed) {
  const auto now = rt::Clock::now();
  std::lock_guard guard(lock_);
  std::deque<WarmSocket> kept;
  for (auto& socket : queue_) {
    if (!socket.stream->is_closed() && now - socket.parked_at <= age_limit)
      kept.push_back(std::move(socket));
    else
      let_go(socket, removed);
  }
  queue_ = std::move(kept);
}

// Called when a watch reports its tunnel. It scans the queue for closed streams and isn't told
// which one ended, so a socket that was taken in the meantime is simply not found.
void Socks5WarmPool::drop_closed(std::vector<ws::WsStreamPtr>& removed) {
  std::lock_guard guard(lock_);
  std::deque<WarmSocket> kept;
  for (auto& socket : queue_) {
    if (!socket.stream->is_closed())
      kept.push_back(std::move(socket));
    else
      let_go(socket, removed);
  }
  queue_ = std::move(kept);
}

void Socks5WarmPool::drain(std::vector<ws::WsStreamPtr>& removed) {
  std::lock_guard guard(lock_);
  // Fills that are still dialling aren't stopped by this; when they end they find the count at
  // zero and leave it there.
  in_flight_.store(0, std::memory_order_release);
  for (auto& socket : queue_) let_go(socket, removed);
  queue_.clear();
}

// ---- the registry ----------------------------------------------------------------

namespace {

// Pools that exist from the start, in the order start_warm_pools fills them off mobile. The
// staggered mobile start leaves out DC 1, whose pool is then filled by maintenance or after a
// session.
constexpr frontend::DcTarget kInitialTargets[] = {{2, false}, {2, true}, {4, true}, {1, false}};

WarmPoolRegistry& init_warm_pool_registry() { return core::attach_point<WarmPoolRegistry>().get(); }

// The caller must hold registry.lock, shared or exclusive. The returned pointer shares ownership,
// so it stays valid after the lock is released.
Socks5WarmPoolPtr find_pool(const WarmPoolRegistry& registry, const frontend::DcTarget& target) {
  for (const auto& [t, pool] : registry.pools)
    if (t == target) return pool;
  return nullptr;
}

// Returns a copy, so callers can lock single pools or start refills, which look up the registry
// themselves, without holding its lock. A pool added afterwards is missing from the copy until the
// next call.
std::vector<std::pair<frontend::DcTarget, Socks5WarmPoolPtr>> list_pools() {
  auto& registry = init_warm_pool_registry();
  std::shared_lock guard(registry.lock);
  return registry.pools;
}

void close_in_background(std::vector<ws::WsStreamPtr>& streams) {
  for (auto& stream : streams) frontend::spawn_ws_close_task(core::engine_executor(), std::move(stream));
  streams.clear();
}

}  // namespace

WarmPoolRegistry::WarmPoolRegistry() {
  for (const frontend::DcTarget& t : kInitialTargets)
    pools.emplace_back(t, std::make_shared<Socks5WarmPool>());
}

void attach_warm_pool_registry(WarmPoolRegistry& registry) noexcept {
  core::attach_point<WarmPoolRegistry>().attach(registry);
}

Socks5WarmPoolPtr warm_pool_entry(int dc, bool is_media) {
  auto& registry = init_warm_pool_registry();
  const frontend::DcTarget target{dc, is_media};
  {
    // This block ends before the exclusive lock is requested, because a shared_mutex can't be
    // upgraded: asking for it while still holding the shared one would deadlock.
    std::shared_lock guard(registry.lock);
    if (auto pool = find_pool(registry, target)) return pool;
  }
  std::unique_lock guard(registry.lock);
  // Looked up again, as another thread may have added the pool between the two locks. Without
  // this, one target could get two pools and sockets parked in the second would never be found.
  if (auto pool = find_pool(registry, target)) return pool;
  auto pool = std::make_shared<Socks5WarmPool>();
  registry.pools.emplace_back(target, pool);
  return pool;
}

// The four initial targets add up to 3 + 4 + 4 + 1 = 12, or 2 + 3 + 3 + 1 = 9 on mobile.
// warm_pool_status repeats these figures as literals, so change both together.
std::size_t warm_pool_target(int dc, bool is_media) {
  const bool mobile = core::is_mobile();
  if (dc == 2 && !is_media) return mobile ? 2 : 3;
  if ((dc == 2 || dc == 4) && is_media) return mobile ? 3 : 4;
  return 1;
}

rt::Clock::duration warm_take_age_limit() { return core::is_mobile() ? kMobileAgeLimit : kTakeAgeLimit; }

namespace {

// The first socket `take_first` hands over whose watch ended with the
// tunnel still open.
rt::Task<std::optional<WarmSocket>> take_watched(const Socks5WarmPoolPtr& pool, const std::string* host,
                                                 rt::Clock::duration age_limit) {
  std::vector<ws::WsStreamPtr> unwanted;
  std::optional<WarmSocket> taken;
  // Ends with `taken` empty once the pool has nothing suitable left, and that empty value is then
  // the result.
  while ((taken = pool->take_first(host, age_limit, unwanted))) {
    if (co_await frontend::end_parked_watch(taken->watch, *taken->stream)) break;
    unwanted.push_back(std::move(taken->stream));
  }
  // Left to background tasks so the session gets its socket without waiting for closing
  // handshakes.
  close_in_background(unwanted);
  co_return taken;
}

}  // namespace

// Pool and host are taken by value because the coroutine suspends: `&host` then points into its
// own frame, not at a caller's string that may be gone. A null stream means none was found.
rt::Task<ws::WsStreamPtr> take_warm_socket_for_host(Socks5WarmPoolPtr pool, std::string host,
                                                    rt::Clock::duration age_limit) {
  auto taken = co_await take_watched(pool, &host, age_limit);
  co_return taken ? std::move(taken->stream) : nullptr;
}

rt::Task<std::optional<std::pair<ws::WsStreamPtr, std::string>>> take_warm_socket(
    Socks5WarmPoolPtr pool, rt::Clock::duration age_limit) {
  auto taken = co_await take_watched(pool, nullptr, age_limit);
  if (!taken) co_return std::nullopt;
  co_return std::make_pair(std::move(taken->stream), std::move(taken->host));
}

std::optional<std::size_t> park_and_watch(const Socks5WarmPoolPtr& pool, ws::WsStreamPtr stream,
                                          std::string host, std::size_t target) {
  // The stream pointer is copied, not moved, because this function still needs it to close a
  // refused socket or to start the watch.
  WarmSocket socket{stream, std::move(host), rt::Clock::now()};
  // Copied before the socket moves into the queue. The task gets this copy while a take or let_go
  // cancels the queued one, so both have to share one stop token.
  frontend::ParkedWatch watch = socket.watch;
  const auto parked = pool->park(std::move(socket), target);
  if (!parked) {
    frontend::spawn_ws_close_task(core::engine_executor(), std::move(stream));
    return std::nullopt;
  }
  // Started after parking succeeded, so a refused socket has no watch to end. The callback holds
  // the pool weakly: a watch waiting on a quiet tunnel doesn't keep the pool alive, and finds
  // nothing to do once it is gone.
  frontend::spawn_parked_watch(core::engine_executor(), std::move(stream), std::move(watch),
                               [owner = std::weak_ptr<Socks5WarmPool>(pool)](const ws::WsStream&) {
                                 auto held = owner.lock();
                                 if (!held) return;
                                 std::vector<ws::WsStreamPtr> removed;
                                 held->drop_closed(removed);
                                 close_in_background(removed);
                               });
  return parked;
}

// ---- fills -----------------------------------------------------------------------

namespace {

// One refill's settings, copied into each fill it starts. The route is fixed here, so the sockets
// of one batch are dialled the same way even if the mode changes meanwhile.
struct FillInputs {
  std::string worker_host;
  Socks5WarmPoolPtr pool;
  std::size_t target = 0;
  rt::CancellationToken shutdown;
  UplinkRoute route = UplinkRoute::Anycast;
  int dc = 0;
  bool is_media = false;
};

std::vector<std::string> active_domain_list() {
  auto list = core::cf_proxy_state().read([](const core::CfProxyState& s) { return s.domains; });
  if (list.empty()) list = cf::builtin_domain_list();
  return list;
}

}  // namespace

std::vector<std::string> anycast_candidates(int route_dc, bool is_media) {
  const auto ranked = cf::domain_balancer().read(
      [&](const cf::DomainBalancer& b) { return b.ranked_domains(route_dc, is_media); });
  std::vector<std::string> candidates;
  // Normalises first, since repeats and cooldowns are compared by that form. A domain in both
  // lists is therefore kept once, at its place in the ranking.
  auto consider = [&](const std::string& entry) {
    std::string domain = core::normalize_domain(entry);
    if (domain.empty() || std::find(candidates.begin(), candidates.end(), domain) != candidates.end()) return;
    if (cf::cooldown_remaining(domain, cf::CooldownScope::Socks5) > rt::Clock::duration::zero()) return;
    candidates.push_back(std::move(domain));
  };
  for (const auto& domain : ranked) consider(domain);
  for (const auto& domain : active_domain_list()) consider(domain);
  // This fallback doesn't look at cooldowns, so dialling goes on even when the known domains are
  // all cooling down.
  if (candidates.empty()) candidates = cf::builtin_domain_list();
  return candidates;
}

namespace {

// Dials one socket and parks it. Each way out must end the fill exactly once: the two early
// returns call fill_ended, and otherwise park does it.
rt::Task<void> fill_warm_socket(FillInputs in) {
  // At least 8 s, so a keep-alive of 4 s gives 8 and one of 15 s gives 15. No session waits for
  // this dial, so it may take longer than a session's own.
  const double timeout = std::max(core::profile_keepalive_secs(), 8.0);
  std::string host, path, socket_host;
  if (in.route == UplinkRoute::Anycast) {
    const int route_dc = core::dc_remap(in.dc);
    const auto candidates = anycast_candidates(route_dc, in.is_media);
    if (candidates.empty()) {
      in.pool->fill_ended();
      co_return;
    }
    // A random pick spreads the fills over the candidates instead of sending the whole batch to
    // the top-ranked domain. The empty list was ruled out above, so the modulo has a nonzero
    // divisor.
    const std::string& picked = candidates[core::thread_random_u64() % candidates.size()];
    cf::UplinkTarget target = cf::anycast_target(route_dc, picked);
    host = std::move(target.host);
    path = std::move(target.path);
    // The pool stores the plain domain, not the dialled host name; a take returns it, and the
    // session's success is then recorded under it.
    socket_host = picked;
  } else {
    host = in.worker_host;
    path =
        cf::worker_path(frontend::telegram_dc_main_address(in.dc), in.dc, in.is_media, cf::new_session_id());
    socket_host = in.worker_host;
  }
  std::optional<rt::CancellationToken> cancel = in.shutdown;
  auto dialed = co_await cf::dial_cf_budgeted(host, path, timeout, cancel, net::DialFlowClass::Background);
  if (!dialed.ok()) {
    in.pool->fill_ended();
    co_return;
  }
  auto parked = park_and_watch(in.pool, std::move(dialed.value().stream), socket_host, in.target);
  if (parked)
    core::log_debug("SOCKS5 warm pool: buffered standby socket for DC{}{} (pool size: {})", in.dc,
                    in.is_media ? " (media)" : "", *parked);
}

// No fill starts on the anycast route while it has no domain to dial.
rt::Task<void> top_up_warm_pool(FillInputs in) {
  // Checked before anything is reserved, so this return leaves no count to give back.
  if (in.route == UplinkRoute::Anycast && anycast_candidates(core::dc_remap(in.dc), in.is_media).empty())
    co_return;
  const uint64_t missing = in.pool->start_missing_fills(in.target);
  // Warm sockets are spread over the loops, as the sessions that take them are.
  const auto ex = core::engine_executor();
  for (uint64_t i = 0; i < missing; ++i) rt::spawn_detached(rt::next_session_loop(ex), fill_warm_socket(in));
}

// Starts the three larger pools at about 0, 120 and 370 ms, so a mobile link doesn't get their
// dials all at once. The sleeps don't watch the token, hence the checks after them.
rt::Task<void> staggered_warm_start(std::string worker_host, rt::CancellationToken shutdown) {
  spawn_warm_top_up(worker_host, 2, false, shutdown);
  co_await rt::sleep_for(std::chrono::milliseconds(120));
  if (shutdown.is_cancelled()) co_return;
  spawn_warm_top_up(worker_host, 2, true, shutdown);
  co_await rt::sleep_for(std::chrono::milliseconds(250));
  if (shutdown.is_cancelled()) co_return;
  spawn_warm_top_up(worker_host, 4, true, shutdown);
}

}  // namespace

// Cheap to call on a full pool: the task finds nothing missing and starts no dial. Target and
// route are worked out now, before the task runs.
void spawn_warm_top_up(const std::string& worker_host, int dc, bool is_media,
                       rt::CancellationToken shutdown) {
  FillInputs in;
  in.route = choose_uplink_route(core::socks5_uplink_mode(), worker_host);
  in.worker_host = worker_host;
  in.target = warm_pool_target(dc, is_media);
  in.pool = warm_pool_entry(dc, is_media);
  in.shutdown = std::move(shutdown);
  in.dc = dc;
  in.is_media = is_media;
  rt::spawn_detached(core::engine_executor(), top_up_warm_pool(std::move(in)));
}

void start_warm_pools(const std::string& worker_host, rt::CancellationToken shutdown) {
  if (core::is_mobile()) {
    rt::spawn_detached(core::engine_executor(), staggered_warm_start(worker_host, std::move(shutdown)));
    return;
  }
  for (const frontend::DcTarget& t : kInitialTargets) spawn_warm_top_up(worker_host, t.dc, t.media, shutdown);
}

rt::Task<void> maintain_warm_pools(rt::CancellationToken shutdown) {
  rt::Interval ticks(co_await rt::current_executor(), kMaintainPeriod);
  for (;;) {
    auto ticked = co_await rt::run_until_cancelled(shutdown, ticks.tick());
    if (!ticked) co_return;
    // Read again on each tick, like the network type below, so a new Worker host or a switch to
    // mobile takes effect at the next pass.
    const std::string worker = core::custom_worker();
    const rt::Clock::duration age_limit = core::is_mobile() ? kMobileAgeLimit : kMaintainAgeLimit;
    for (const auto& [target, pool] : list_pools()) {
      std::vector<ws::WsStreamPtr> removed;
      pool->prune(age_limit, removed);
      close_in_background(removed);
      // Only a quick test to avoid needless tasks. The two counts are read separately and may
      // shift in between; start_missing_fills counts again under the lock and decides.
      if (pool->ready() + pool->in_flight() < warm_pool_target(target.dc, target.media))
        spawn_warm_top_up(worker, target.dc, target.media, shutdown);
    }
  }
}

namespace {

// Closes the streams one after another in a single task. The vector is taken by value so that it
// lives as long as the coroutine.
rt::Task<void> close_warm_sockets(std::vector<ws::WsStreamPtr> streams) {
  for (auto& stream : streams) co_await ws::ws_close_gracefully(std::move(stream));
}

}  // namespace

void drain_warm_pools() {
  std::vector<ws::WsStreamPtr> removed;
  for (const auto& [target, pool] : list_pools()) pool->drain(removed);
  if (!removed.empty()) rt::spawn_detached(core::engine_executor(), close_warm_sockets(std::move(removed)));
}

// ---- status ----------------------------------------------------------------------

Socks5WarmPoolStatus warm_pool_status() {
  Socks5WarmPoolStatus status;
  const bool enabled =
      core::cf_proxy_state().read([](const core::CfProxyState&) { return core::custom_worker_enabled(); });
  // With the custom worker off, the targets are reported as zero too, not just the counts.
  if (!enabled) return status;
  status.dc2_chat_ready = warm_pool_entry(2, false)->ready();
  status.dc2_media_ready = warm_pool_entry(2, true)->ready();
  status.dc4_media_ready = warm_pool_entry(4, true)->ready();
  warm_pool_entry(1, false);
  for (const auto& [target, pool] : list_pools()) {
    status.ready_total += pool->ready();
    status.in_flight_total += pool->in_flight();
  }
  const bool mobile = core::is_mobile();
  status.target_total = mobile ? 9 : 12;
  status.dc2_chat_target = mobile ? 2 : 3;
  status.dc2_media_target = mobile ? 3 : 4;
  status.dc4_media_target = mobile ? 3 : 4;
  return status;
}

std::string write_warm_pool_status_json(const Socks5WarmPoolStatus& s) {
  // The ordered variant keeps the keys in the order written here; the plain json type would sort
  // them by name.
  const nlohmann::ordered_json document = {
      {"ready_total", s.ready_total},           {"target_total", s.target_total},
      {"in_flight_total", s.in_flight_total},   {"dc2_chat_ready", s.dc2_chat_ready},
      {"dc2_chat_target", s.dc2_chat_target},   {"dc2_media_ready", s.dc2_media_ready},
      {"dc2_media_target", s.dc2_media_target}, {"dc4_media_ready", s.dc4_media_ready},
      {"dc4_media_target", s.dc4_media_target},
  };
  return core::compact_json_text(document);
}

}  // namespace zelpor::socks5
