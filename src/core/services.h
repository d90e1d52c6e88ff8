// Operations that the control layer (setters, getters, the network-profile
// install) calls in subsystems that sit above it. Each subsystem fills its
// table once at start-up with install_*_services (the table must live for
// the rest of the process); until then the stand-in table applies, which
// does the least the callers rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zelpor::core {

// Cloudflare uplinks: cooldown tables, caches and the domain balancer.
struct CloudflareServices {
  void (*clear_sticky_winners)();     // empty the StickyWinnerTable
  void (*clear_recovery_circuits)();  // empty the RecoveryCircuitTable
  void (*clear_cf_caches)();
  // DomainBalancer::set_active_domain under the balancer's write lock.
  void (*set_active_domain)(int dc, bool is_media, std::string_view domain);
  // The balancer's generation switch under its write lock.
  void (*switch_balancer_generation)(uint64_t network_generation);
  // DomainBalancer::route_status_json under the balancer's read lock.
  std::string (*route_status_json)();
};

// Network intelligence: resolver cache and dial budget.
struct NetServices {
  void (*clear_resolver_cache)();
  void (*set_dial_budget_generation)(uint64_t network_generation);
};

// SOCKS5 front end: warm pools.
struct Socks5Services {
  void (*drain_warm_pools)();
  std::string (*warm_pool_status_json)();
};

// Proxy session lifecycle.
struct SessionServices {
  void (*reset_network_sockets)(std::string_view reason);
  // When an MTProto session runs: close its standby pools and, when
  // `prewarm`, fill them again (in a task on the engine runtime).
  void (*rebuild_standby_pools)(bool prewarm);
  // When an MTProto session runs: prewarm its standby pools.
  void (*prewarm_standby_pools)();
  // "idle", "mtproto" or "socks5", read under the active-session lock.
  std::string (*session_transport)();
};

const CloudflareServices& cloudflare_services() noexcept;
const NetServices& net_services() noexcept;
const Socks5Services& socks5_services() noexcept;
const SessionServices& session_services() noexcept;

void install_cloudflare_services(const CloudflareServices& table) noexcept;
void install_net_services(const NetServices& table) noexcept;
void install_socks5_services(const Socks5Services& table) noexcept;
void install_session_services(const SessionServices& table) noexcept;

}  // namespace zelpor::core
