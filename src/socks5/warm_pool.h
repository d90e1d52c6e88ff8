// SOCKS5 warm pools: per DC target a few WebSocket uplinks dialled ahead of
// demand (on the Worker or the anycast route), parked with the time they
// were opened, handed to sessions, aged out and topped up again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/dc_target.h"
#include "frontend/parked_tunnel.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/ws_stream.h"

namespace zelpor::socks5 {

// Age limits of a parked socket: for a session's take and for maintenance.
inline constexpr std::chrono::seconds kTakeAgeLimit{45};
inline constexpr std::chrono::seconds kMaintainAgeLimit{60};
inline constexpr std::chrono::seconds kMobileAgeLimit{22};
inline constexpr std::chrono::seconds kMaintainPeriod{20};

struct WarmSocket {
  ws::WsStreamPtr stream;
  std::string host;  // the Worker host, or the proxy domain without "kws"
  rt::Clock::time_point parked_at;
  // Watches the tunnel while it is parked. The pools outlive every
  // session, and so do their parked sockets: the watch's token is a root
  // that only the pool ends (a take, a prune, a drain).
  frontend::ParkedWatch watch{};
};

class Socks5WarmPool {
 public:
  std::size_t ready() const;
  uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

  // A fill that ended without parking. The end never takes the count below
  // zero: a drain may have reset it while the fill was running.
  void fill_ended() noexcept;

  // Fills to start so that ready + in flight reaches `target`, counted as
  // started; one step, so two top-ups at once start each missing fill once.
  uint64_t start_missing_fills(std::size_t target);

  // A fill's socket: parked when the queue is below `target`, and the fill
  // counted as ended in the same step, so that a top-up in between never
  // sees the socket both parked and still coming (and so misses a fill).
  // The queue length afterwards, or nullopt when the pool was full.
  std::optional<std::size_t> park(WarmSocket socket, std::size_t target);

  // The first socket younger than the limit and dialled for `host` (any
  // host without one, and then only an open one), its watch asked to end;
  // every socket passed over is let go into `unwanted`.
  std::optional<WarmSocket> take_first(const std::string* host, rt::Clock::duration age_limit,
                                       std::vector<ws::WsStreamPtr>& unwanted);
  // Keeps the open sockets not older than the limit; the rest go out.
  void prune(rt::Clock::duration age_limit, std::vector<ws::WsStreamPtr>& removed);
  // Lets the closed sockets go, whatever their age.
  void drop_closed(std::vector<ws::WsStreamPtr>& removed);
  // Empties the queue and resets the in-flight count.
  void drain(std::vector<ws::WsStreamPtr>& removed);

 private:
  mutable std::mutex lock_;
  std::deque<WarmSocket> queue_;
  std::atomic<uint64_t> in_flight_{0};
};
using Socks5WarmPoolPtr = std::shared_ptr<Socks5WarmPool>;

struct Socks5WarmPoolStatus {
  uint64_t ready_total = 0;
  uint64_t target_total = 0;
  uint64_t in_flight_total = 0;
  uint64_t dc2_chat_ready = 0;
  uint64_t dc2_chat_target = 0;
  uint64_t dc2_media_ready = 0;
  uint64_t dc2_media_target = 0;
  uint64_t dc4_media_ready = 0;
  uint64_t dc4_media_target = 0;
};

// The pools by target, in the order they were made; the four first
// targets (DC 2 chat and media, DC 4 media, DC 1 chat) from the start.
// The SOCKS5 front end's part of the engine's state: the engine's owner
// holds it and attaches it with attach_warm_pool_registry.
struct WarmPoolRegistry {
  static constexpr std::string_view kPartName = "SOCKS5 warm pools";

  WarmPoolRegistry();
  std::shared_mutex lock;
  std::vector<std::pair<frontend::DcTarget, Socks5WarmPoolPtr>> pools;
};
// The engine's owner only.
void attach_warm_pool_registry(WarmPoolRegistry& registry) noexcept;

Socks5WarmPoolPtr warm_pool_entry(int dc, bool is_media);
std::size_t warm_pool_target(int dc, bool is_media);
// Sessions take with 45 s, or 22 s on a mobile network.
rt::Clock::duration warm_take_age_limit();

// A take hands a socket over once its watch has ended, so that nothing
// the session does can meet the watch's read; one the watch found closed
// at the last moment is let go for the next.
rt::Task<ws::WsStreamPtr> take_warm_socket_for_host(Socks5WarmPoolPtr pool, std::string host,
                                                    rt::Clock::duration age_limit);
rt::Task<std::optional<std::pair<ws::WsStreamPtr, std::string>>> take_warm_socket(
    Socks5WarmPoolPtr pool, rt::Clock::duration age_limit);
// Parks a fill's freshly dialled socket, ending the fill (park), and
// watches it while it waits: one the relay closes or speaks on unasked is
// dropped. Nullopt, with the stream closed in the background, when the
// pool already holds `target`.
std::optional<std::size_t> park_and_watch(const Socks5WarmPoolPtr& pool, ws::WsStreamPtr stream,
                                          std::string host, std::size_t target);

// Starts a background refill of one pool on the route current now.
void spawn_warm_top_up(const std::string& worker_host, int dc, bool is_media, rt::CancellationToken shutdown);
void start_warm_pools(const std::string& worker_host, rt::CancellationToken shutdown);
rt::Task<void> maintain_warm_pools(rt::CancellationToken shutdown);
void drain_warm_pools();

Socks5WarmPoolStatus warm_pool_status();
std::string write_warm_pool_status_json(const Socks5WarmPoolStatus& status);

// Proxy domains for an anycast dial of the target: the balancer's ranking
// first, then the active list (the built-in one when none is installed);
// normalised, without repeats, not cooling down; the whole built-in list
// when nothing is left, so possibly empty.
std::vector<std::string> anycast_candidates(int route_dc, bool is_media);

}  // namespace zelpor::socks5
