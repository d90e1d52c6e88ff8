/*
 * Checks that the service table offered by the core layer acts on the same balancer and host
 * memory that the Cloudflare code uses directly. The services must be installed before the table
 * is fetched.
 */
#include "cloudflare/services.h"

#include <gtest/gtest.h>

#include "cloudflare/balancer.h"
#include "cloudflare/host_memory.h"
#include "core/services.h"

namespace zelpor::cf {
namespace {

TEST(CloudflareServices, ControlLayerReachesBalancerAndCaches) {
  install_engine_services();
  const auto& services = core::cloudflare_services();
  // The "kws2." label is dropped on the way in, so the route reads back as "promoted.test".
  services.set_active_domain(2, false, "kws2.promoted.test");
  EXPECT_EQ(services.route_status_json(),
            domain_balancer().read([](const DomainBalancer& b) { return b.route_status_json(); }));
  EXPECT_EQ(domain_balancer().read([](const DomainBalancer& b) { return b.route(2, false); }),
            "promoted.test");
  // Moving to another generation empties the routes, including the one just set.
  services.switch_balancer_generation(9);
  EXPECT_EQ(services.route_status_json(), R"({"current_network_generation":9,"routes":[]})");
  remember_sticky_winner(core::snapshot_generations(), "a.test",
                         SocketAddress(boost::asio::ip::make_address("127.0.0.2"), 80));
  services.clear_cf_caches();
  EXPECT_FALSE(sticky_winner("a.test"));
}

}  // namespace
}  // namespace zelpor::cf
