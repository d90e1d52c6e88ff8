/*
 * Installs the network services, then hands net a set of callbacks through which its recovery
 * reaches the Cloudflare host memory and circuits.
 */
#include "engine/net_links.h"

#include "cloudflare/cooldowns.h"
#include "cloudflare/host_memory.h"
#include "net/environment.h"
#include "net/net_services.h"

namespace zelpor::engine {

void install_network_intelligence_links() {
  net::install_net_services();
  net::CloudflareHooks hooks;
  hooks.forget_cf_host = [](std::string_view host) { cf::forget_cf_host(host); };
  hooks.open_recovery_circuit = [](std::string_view host, std::chrono::milliseconds duration, std::string_view reason,
                                   net::EstablishmentStage stage, uint64_t network_generation) {
    // The last two arguments change places here: the hook receives the stage first, the cf
    // function takes the generation first.
    cf::open_recovery_circuit(host, duration, reason, network_generation, stage);
  };
  hooks.close_recovery_circuit = [](std::string_view host) { cf::close_recovery_circuit(host); };
  net::install_cloudflare_hooks(std::move(hooks));
}

}  // namespace zelpor::engine
