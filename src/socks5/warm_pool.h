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
#include <string>
#include <utility>
#include <vector>

#include "frontend/dc_target.h"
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
};

class Socks5WarmPool {
 public:
  std::size_t ready() const;
  uint64_t in_flight() const noexcept { return in_flight_.load(std::memory_order_acquire); }

  // Fills started and ended. The end never takes the count below zero: a
  // drain may have reset it while the fill was running.
  void fills_started(uint64_t n) noexcept { in_flight_.fetch_add(n, std::memory_order_acq_rel); }
  void fill_ended() noexcept;

  // Parks the socket when the queue is below `target`; the queue length
  // afterwards, or nullopt when the pool was full.
  std::optional<std::size_t> park(WarmSocket socket, std::size_t target);

  // The first socket younger than the limit and dialled for `host`; every
  // socket passed over is handed back in `unwanted`.
  ws::WsStreamPtr take_for_host(const std::string& host, rt::Clock::duration age_limit,
                                std::vector<ws::WsStreamPtr>& unwanted);
  // The first open socket younger than the limit, with its host.
  std::optional<std::pair<ws::WsStreamPtr, std::string>> take_any(rt::Clock::duration age_limit,
                                                                   std::vector<ws::WsStreamPtr>& unwanted);
  // Keeps the open sockets not older than the limit; the rest go out.
  void prune(rt::Clock::duration age_limit, std::vector<ws::WsStreamPtr>& removed);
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

Socks5WarmPoolPtr warm_pool_entry(int dc, bool is_media);
std::size_t warm_pool_target(int dc, bool is_media);
// Sessions take with 45 s, or 22 s on a mobile network.
rt::Clock::duration warm_take_age_limit();

ws::WsStreamPtr take_warm_socket_for_host(const Socks5WarmPoolPtr& pool, const std::string& host,
                                          rt::Clock::duration age_limit);
std::optional<std::pair<ws::WsStreamPtr, std::string>> take_warm_socket(const Socks5WarmPoolPtr& pool,
                                                                        rt::Clock::duration age_limit);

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
