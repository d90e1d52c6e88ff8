// What the engine learns about the Cloudflare hosts, this folder's part of
// the engine's state: the domain balancer, the host memory (resolutions and
// sticky winners), the hold tables (cooldowns and recovery circuits), and
// what tests set in place of the published domain list and the operating
// system's lookup. The engine's owner holds it and attaches it with
// attach_learned_state; the accessors of balancer.h, host_memory.h,
// cooldowns.h, domain_refresh.h and resolve.h forward to it.
//
// The resets it offers the engine's lifecycle steps: the domain balancer
// back to its first state, the recovery circuits closed, and the host
// memory forgotten. Each takes only the lock of what it resets.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "core/state.h"
#include "net/dns.h"

namespace zelpor::cf {

struct LearnedState {
  static constexpr std::string_view kPartName = "what the Cloudflare layer learned";

  core::Guarded<DomainBalancer> balancer;
  CfHostMemory host_memory;
  CfHoldTables holds;
  // Set only by tests: empty, the published list.
  core::Guarded<std::string> domain_list_url_override;
  // Set only by tests: null, the operating system's lookup.
  std::atomic<net::SystemLookup*> lookup{nullptr};

  // The domain balancer back to its first state, under its write lock.
  void reset_balancer();
  // Every recovery circuit closed; the cooldowns stay.
  void clear_recovery_circuits();
  // Every resolution and sticky winner forgotten.
  void clear_host_memory();
};

// The engine's owner only.
void attach_learned_state(LearnedState& state) noexcept;
// The attached part: this folder's accessors, and tests.
LearnedState& learned_state() noexcept;

}  // namespace zelpor::cf
