// What the engine learns about the Cloudflare hosts, this folder's part of
// the engine's state: the domain balancer, the host memory (resolutions and
// sticky winners), the hold tables (cooldowns and recovery circuits), and
// what tests set in place of the published domain list and the operating
// system's lookup. The engine's owner holds it and attaches it with
// attach_learned_state; the accessors of balancer.h, host_memory.h,
// cooldowns.h, domain_refresh.h and resolve.h forward to it.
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

  // Every resolution and sticky winner forgotten (clear_cf_caches).
  void clear_host_memory();
};

// The engine's owner only.
void attach_learned_state(LearnedState& state) noexcept;
LearnedState& learned_state() noexcept;

}  // namespace zelpor::cf
