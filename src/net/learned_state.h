// What the engine learns about the network, net's part of the engine's
// state: the route supervisor, the route scores and rotation counters, the
// node telemetry, the recovery policy (and a clock a test may set), the
// system resolver with its cache, pending lookups and limiter, and the dial
// budget. The engine's owner holds it and attaches it with
// attach_learned_state; the accessors of supervisor.h, route_scores.h,
// node_independence.h, recovery.h, dns.h and budget.h forward to it.
//
// The resets it offers the engine's lifecycle steps: the route state (the
// recovery policy, the rotation counters, the route scores), the node
// telemetry, and the resolver's cache. Each takes only the locks of what
// it resets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "net/budget.h"
#include "net/dns.h"
#include "net/node_independence.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "net/supervisor.h"

namespace zelpor::net {

struct LearnedState {
  static constexpr std::string_view kPartName = "what the network layer learned";

  RouteSupervisor supervisor;
  RouteScoreTable route_scores;
  RotationCounters rotations;
  SharedNodeTracker node_telemetry;
  RecoveryPolicy recovery{kEngineRecoveryCooldown, kEngineRecoveryMaxLevel};
  // Set only by tests (set_recovery_clock); empty: recovery_clock_ms.
  struct {
    std::mutex mutex;
    std::shared_ptr<const std::function<uint64_t()>> clock;
  } recovery_clock;
  ResolverCache resolver_cache;
  InflightRegistry inflight_lookups;
  LookupLimiter lookup_limiter;
  SystemResolver resolver{ResolverParts{
      &resolver_cache, &inflight_lookups, &lookup_limiter, nullptr, {}, std::chrono::milliseconds(1200)}};
  // Made by dial_budget on first use.
  std::once_flag dial_budget_made;
  std::shared_ptr<DialBudget> dial_budget;

  // The recovery policy, the rotation counters and the route scores back
  // to their first values.
  void reset_route_state();
  // Every node's telemetry forgotten.
  void reset_node_telemetry();
  // Every cached resolution of the system resolver forgotten.
  void clear_resolver_cache();
};

// The engine's owner only.
void attach_learned_state(LearnedState& state) noexcept;
// The attached part: this folder's accessors, and tests.
LearnedState& learned_state() noexcept;

}  // namespace zelpor::net
