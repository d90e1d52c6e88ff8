// The route supervisor: the route intent a front end asked for, the route
// that is current, the declared trust policy and how application traffic
// over the route fares; a trace of the last 32 transitions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/generations.h"

namespace zelpor::net {

enum class SupervisedRoute : uint8_t { None = 0, WarpAwg = 1 };

std::string_view route_id(SupervisedRoute route) noexcept;            // "none", "warp_awg"
std::string_view route_display_name(SupervisedRoute route) noexcept;  // "None", "WARP AmneziaWG"
uint32_t route_stage_code(SupervisedRoute route) noexcept;            // 0, 2

inline constexpr int32_t kWarpAwgIntentMode = 4;
inline constexpr size_t kRouteTraceCapacity = 32;

struct RouteTransition {
  std::string from;
  std::string to;
  std::string reason;
  uint64_t generation = 0;
  uint64_t timestamp_ms = 0;
};

// What a UDP association holds while it uses the WARP AmneziaWG route.
struct RouteIntentLease {
  SupervisedRoute route = SupervisedRoute::WarpAwg;
  core::GenerationSnapshot generations;
  uint64_t intent_generation = 1;
  int32_t intent_mode = kWarpAwgIntentMode;
};

// Backslash, double quote, line feed, carriage return and tab as their
// two-character escapes; every other character below U+0020 as \u00XX.
std::string json_escape(std::string_view text);

class RouteSupervisor {
 public:
  RouteSupervisor();

  void set_intent(int32_t mode, uint64_t intent_generation, bool reset_on_refresh);
  void transition(SupervisedRoute route, std::string_view reason);
  uint32_t refresh_route(std::string_view reason);
  void supervisor_reset();
  void set_trust_policy(bool is_private, bool allow_public_fallback);
  void record_app_result(bool ok, std::optional<std::string_view> error = std::nullopt);

  std::optional<RouteIntentLease> effective_route_intent() const;
  bool intent_is_current(const RouteIntentLease& lease) const;
  // What of the UDP route changed since the lease was taken: "the network
  // profile changed" (a new network generation) or "the route intent
  // changed" (another mode or intent generation); none while both hold.
  // The other generations (settings of the other routes, routing resets)
  // leave the UDP route as it was.
  std::optional<std::string_view> udp_route_change(const RouteIntentLease& lease) const;
  bool supports_udp() const;

  std::string snapshot_json() const;

  uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  uint32_t stage_code() const noexcept { return stage_code_.load(std::memory_order_acquire); }
  SupervisedRoute current_route() const;
  std::pair<bool, bool> trust_policy() const;  // (is_private, allow_public_fallback)
  std::string last_app_error() const;
  bool app_ready() const noexcept { return app_ready_.load(std::memory_order_acquire); }
  bool transport_ready() const noexcept { return transport_ready_.load(std::memory_order_acquire); }
  void set_transport_ready(bool ready) noexcept { transport_ready_.store(ready, std::memory_order_release); }
  uint64_t app_success_count() const noexcept { return app_success_count_.load(std::memory_order_relaxed); }
  uint64_t app_failure_count() const noexcept { return app_failure_count_.load(std::memory_order_relaxed); }
  int32_t intent_mode() const;
  std::vector<RouteTransition> trace() const;  // oldest first

  // Milliseconds since 1970 for trace stamps (0 before). Replaceable before
  // the supervisor is shared (tests).
  void set_wall_clock(std::function<uint64_t()> clock);

 private:
  struct Intent {
    int32_t mode = 0;
    uint64_t generation = 1;
    bool reset_on_refresh = true;
  };
  uint64_t wall_clock_ms() const;
  void clear_readiness_and_error();

  mutable std::shared_mutex route_mutex_;
  SupervisedRoute current_route_ = SupervisedRoute::None;
  std::atomic<uint32_t> stage_code_{0};  // written under the route lock, read without it

  std::atomic<uint64_t> generation_{1};

  mutable std::shared_mutex intent_mutex_;
  Intent intent_;

  mutable std::shared_mutex trust_mutex_;
  bool is_private_ = false;
  bool allow_public_fallback_ = false;

  mutable std::shared_mutex trace_mutex_;
  std::array<RouteTransition, kRouteTraceCapacity> trace_;
  size_t trace_start_ = 0;
  size_t trace_len_ = 0;

  mutable std::shared_mutex error_mutex_;
  std::string last_app_error_;

  std::atomic<bool> transport_ready_{false};
  std::atomic<bool> app_ready_{false};
  std::atomic<uint64_t> app_success_count_{0};
  std::atomic<uint64_t> app_failure_count_{0};

  std::function<uint64_t()> wall_clock_;
};

// The engine's supervisor, held by this folder's part of the engine's state
// (net/learned_state.h).
RouteSupervisor& route_supervisor();

}  // namespace zelpor::net
