/*
 * Fills the control layer's table of Cloudflare operations with plain function pointers. The local
 * wrappers reach the shared balancer through its read or write access, so callers need no lock of
 * their own for it.
 */
#include "cloudflare/services.h"

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "core/services.h"

namespace zelpor::cf {

namespace {

void clear_sticky_winners() { cf_host_memory().sticky.clear(); }

void set_active_domain_locked(int dc, bool is_media, std::string_view domain) {
  domain_balancer().write([&](DomainBalancer& b) { b.set_active_domain(dc, is_media, domain); });
}

void switch_balancer_generation(uint64_t network_generation) {
  domain_balancer().write([&](DomainBalancer& b) { b.set_network_generation(network_generation); });
}

std::string route_status_json_locked() {
  return domain_balancer().read([](const DomainBalancer& b) { return b.route_status_json(); });
}

}  // namespace

void install_engine_services() {
  // Static, so the table outlives this call. The entries are positional and must keep the field
  // order of CloudflareServices.
  static const core::CloudflareServices table{
      &clear_sticky_winners,     &clear_recovery_circuits,
      &clear_cf_caches,          &set_active_domain_locked,
      &switch_balancer_generation, &route_status_json_locked,
  };
  core::install_cloudflare_services(table);
}

}  // namespace zelpor::cf
