/*
 * Registers one static table of captureless callbacks with core, letting it clear the resolver
 * cache and set the dial budget's generation.
 */
#include "net/net_services.h"

#include "core/services.h"
#include "net/budget.h"
#include "net/dns.h"

namespace zelpor::net {

void install_net_services() noexcept {
  static const core::NetServices table{
      .clear_resolver_cache = [] { clear_resolver_cache(); },
      .set_dial_budget_generation = [](uint64_t generation) { dial_budget()->set_generation(generation); },
  };
  core::install_net_services(table);
}

}  // namespace zelpor::net
