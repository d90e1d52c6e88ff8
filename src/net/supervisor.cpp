/*
 * Holds the wanted route (the intent) apart from the current route, and reports both with trust
 * policy, readiness and application results. set_intent, refresh_route and supervisor_reset all
 * change the route through transition, which advances the generation and writes the trace. UDP
 * users take a lease from effective_route_intent and later compare it with the live state through
 * intent_is_current or udp_route_change. Each group of fields has its own mutex, while counters
 * and readiness flags are atomics; transition alone nests two locks, route before trace.
 */
#include "net/supervisor.h"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "net/learned_state.h"

namespace zelpor::net {

std::string_view route_id(SupervisedRoute route) noexcept {
  return route == SupervisedRoute::WarpAwg ? "warp_awg" : "none";
}
std::string_view route_display_name(SupervisedRoute route) noexcept {
  return route == SupervisedRoute::WarpAwg ? "WARP AmneziaWG" : "None";
}
uint32_t route_stage_code(SupervisedRoute route) noexcept {
  return route == SupervisedRoute::WarpAwg ? 2 : 0;
}

// Makes text fit inside a JSON string literal; the surrounding quotes are left to the caller, as
// in snapshot_json.
std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  return out;
}

RouteSupervisor::RouteSupervisor() = default;

uint64_t RouteSupervisor::wall_clock_ms() const {
  if (wall_clock_) return wall_clock_();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number
  // when cast.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// The function is stored without a lock, and transition calls it from whichever thread changes the
// route, so it must be in place before other threads use the supervisor.
void RouteSupervisor::set_wall_clock(std::function<uint64_t()> clock) { wall_clock_ = std::move(clock); }

// Needed beside transition, which returns early when the route stays the same and does not touch
// the error text.
void RouteSupervisor::clear_readiness_and_error() {
  transport_ready_.store(false, std::memory_order_release);
  app_ready_.store(false, std::memory_order_release);
  std::unique_lock lock(error_mutex_);
  last_app_error_.clear();
}

// Stores the intent before the route moves and releases its lock first, so intent and route locks
// are never held together here. Repeating the same mode still clears readiness and the last error,
// but adds no trace entry and keeps the route generation. Any mode other than kWarpAwgIntentMode
// leads to None.
void RouteSupervisor::set_intent(int32_t mode, uint64_t intent_generation, bool reset_on_refresh) {
  {
    std::unique_lock lock(intent_mutex_);
    intent_ = Intent{mode, intent_generation, reset_on_refresh};
  }
  clear_readiness_and_error();
  transition(mode == kWarpAwgIntentMode ? SupervisedRoute::WarpAwg : SupervisedRoute::None, "set_intent");
}

void RouteSupervisor::transition(SupervisedRoute route, std::string_view reason) {
  // The time is taken before the lock, so racing transitions can carry timestamps out of step with
  // their generations; the generation gives the order.
  const uint64_t now_ms = wall_clock_ms();
  std::unique_lock route_lock(route_mutex_);
  if (route == current_route_ && stage_code_.load(std::memory_order_relaxed) == route_stage_code(route))
    return;
  const SupervisedRoute previous = current_route_;
  current_route_ = route;
  // fetch_add returns the old value, hence the + 1: the first change from the initial 1 is
  // recorded as generation 2.
  const uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  stage_code_.store(route_stage_code(route), std::memory_order_release);
  // Readiness was reported for the previous route and does not carry over to the new one.
  transport_ready_.store(false, std::memory_order_release);
  app_ready_.store(false, std::memory_order_release);

  // Taken while the route lock is still held, so entries enter the trace in generation order.
  std::unique_lock trace_lock(trace_mutex_);
  RouteTransition entry{std::string(route_id(previous)), std::string(route_id(route)), std::string(reason), g,
                        now_ms};
  // When full, the new entry overwrites the oldest and the start moves on by one. With start 0 and
  // 32 entries, slot 0 is replaced and slot 1 becomes the oldest.
  if (trace_len_ == kRouteTraceCapacity) {
    trace_[trace_start_] = std::move(entry);
    trace_start_ = (trace_start_ + 1) % kRouteTraceCapacity;
  } else {
    trace_[(trace_start_ + trace_len_) % kRouteTraceCapacity] = std::move(entry);
    ++trace_len_;
  }
  // The reason comes from the embedding front end: escaped so that it
  // cannot split or forge log lines.
  core::log_line("RouteSupervisor [gen={}]: transition [{}] -> [{}], reason: {}", g,
                 route_display_name(previous), route_display_name(route), core::escape_log_text(reason));
}

// Drops the current route if the intent allows it, and returns the stage code that results. The
// intent itself stays, so effective_route_intent can still hand out leases afterwards.
uint32_t RouteSupervisor::refresh_route(std::string_view reason) {
  bool reset_on_refresh;
  {
    std::shared_lock lock(intent_mutex_);
    reset_on_refresh = intent_.reset_on_refresh;
  }
  if (current_route() != SupervisedRoute::None && reset_on_refresh) transition(SupervisedRoute::None, reason);
  return stage_code();
}

// Returns the route, readiness, error and counters to their start values; intent, trust policy and
// trace are kept, and the generation keeps rising.
void RouteSupervisor::supervisor_reset() {
  clear_readiness_and_error();
  app_success_count_.store(0, std::memory_order_relaxed);
  app_failure_count_.store(0, std::memory_order_relaxed);
  transition(SupervisedRoute::None, "supervisor_reset");
}

void RouteSupervisor::set_trust_policy(bool is_private, bool allow_public_fallback) {
  std::unique_lock lock(trust_mutex_);
  is_private_ = is_private;
  allow_public_fallback_ = allow_public_fallback;
  core::log_line("RouteSupervisor: trust policy updated -> is_private={}, allow_public_fallback={}",
                 is_private, allow_public_fallback);
}

// A failure without a text leaves the previous error in place, and so does a success:
// last_app_error is the latest error given, not the state of the latest result.
void RouteSupervisor::record_app_result(bool ok, std::optional<std::string_view> error) {
  app_ready_.store(ok, std::memory_order_release);
  if (ok) {
    app_success_count_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  app_failure_count_.fetch_add(1, std::memory_order_relaxed);
  if (error) {
    std::unique_lock lock(error_mutex_);
    last_app_error_.assign(error->data(), error->size());
  }
}

std::optional<RouteIntentLease> RouteSupervisor::effective_route_intent() const {
  // Captured before the intent is read, so a generation that changes in between leaves the lease
  // with the older value and later checks find it stale.
  const core::GenerationSnapshot generations = core::snapshot_generations();
  std::shared_lock lock(intent_mutex_);
  if (intent_.mode != kWarpAwgIntentMode) return std::nullopt;
  return RouteIntentLease{SupervisedRoute::WarpAwg, generations, intent_.generation, intent_.mode};
}

bool RouteSupervisor::intent_is_current(const RouteIntentLease& lease) const {
  if (!core::check_generations(lease.generations)) return false;
  std::shared_lock lock(intent_mutex_);
  return intent_.mode == lease.intent_mode && intent_.generation == lease.intent_generation;
}

// Narrower than intent_is_current: of the core generations it compares the network one only. The
// network is tested first, so its text wins when both changed. The views point to string literals
// and stay valid after the lock is released.
std::optional<std::string_view> RouteSupervisor::udp_route_change(const RouteIntentLease& lease) const {
  if (core::read_network_generation() != lease.generations.network) return "the network profile changed";
  std::shared_lock lock(intent_mutex_);
  if (intent_.mode != lease.intent_mode || intent_.generation != lease.intent_generation)
    return "the route intent changed";
  return std::nullopt;
}

bool RouteSupervisor::supports_udp() const { return effective_route_intent().has_value(); }

SupervisedRoute RouteSupervisor::current_route() const {
  std::shared_lock lock(route_mutex_);
  return current_route_;
}

std::pair<bool, bool> RouteSupervisor::trust_policy() const {
  std::shared_lock lock(trust_mutex_);
  return {is_private_, allow_public_fallback_};
}

std::string RouteSupervisor::last_app_error() const {
  std::shared_lock lock(error_mutex_);
  return last_app_error_;
}

int32_t RouteSupervisor::intent_mode() const {
  std::shared_lock lock(intent_mutex_);
  return intent_.mode;
}

std::vector<RouteTransition> RouteSupervisor::trace() const {
  std::shared_lock lock(trace_mutex_);
  std::vector<RouteTransition> out;
  out.reserve(trace_len_);
  for (size_t i = 0; i < trace_len_; ++i) out.push_back(trace_[(trace_start_ + i) % kRouteTraceCapacity]);
  return out;
}

// Copies each group under its own lock, one after another, so fields of different groups can stem
// from slightly different moments. UDP support follows the intent, not the route, and can be true
// while the route is None after a refresh.
std::string RouteSupervisor::snapshot_json() const {
  SupervisedRoute route;
  uint32_t stage;
  {
    std::shared_lock lock(route_mutex_);
    route = current_route_;
    // Read under the route lock, where it is also written, so route and stage belong to the same
    // transition.
    stage = stage_code_.load(std::memory_order_relaxed);
  }
  Intent intent;
  {
    std::shared_lock lock(intent_mutex_);
    intent = intent_;
  }
  const auto [is_private, allow_fallback] = trust_policy();
  const std::string error = last_app_error();
  const bool warp = route == SupervisedRoute::WarpAwg;
  const bool supports_udp = intent.mode == kWarpAwgIntentMode;

  std::string trace_json;
  {
    std::shared_lock lock(trace_mutex_);
    for (size_t i = 0; i < trace_len_; ++i) {
      const RouteTransition& t = trace_[(trace_start_ + i) % kRouteTraceCapacity];
      if (i != 0) trace_json += ',';
      fmt::format_to(std::back_inserter(trace_json),
                     R"({{"generation":{},"timestamp_ms":{},"from":"{}","to":"{}","reason":"{}"}})",
                     t.generation, t.timestamp_ms, json_escape(t.from), json_escape(t.to),
                     json_escape(t.reason));
    }
  }

  return fmt::format(
      R"({{"generation":{},"intent_mode":{},"intent_generation":{},"stage_code":{},"stage_name":"{}",)"
      R"("effective_route":"{}","operator":"{}","is_private":{},"trust_boundary_maintained":{},)"
      R"("allow_public_relay_fallback":{},"transport_ready":{},"app_ready":{},"supports_udp":{},)"
      R"("last_app_error":"{}","app_success_count":{},"app_failure_count":{},"route_id":"{}",)"
      R"("candidates":{},"trace":[{}]}})",
      generation(), intent.mode, intent.generation, stage, route_display_name(route),
      warp ? "WARP AmneziaWG (Anycast)" : "Not connected", warp ? "Cloudflare Anycast" : "None", is_private,
      !(warp && is_private && !allow_fallback), allow_fallback, transport_ready(), app_ready(), supports_udp,
      json_escape(error), app_success_count(), app_failure_count(), route_id(route),
      supports_udp ? R"(["warp_awg"])" : "[]", trace_json);
}

RouteSupervisor& route_supervisor() { return learned_state().supervisor; }

}  // namespace zelpor::net
