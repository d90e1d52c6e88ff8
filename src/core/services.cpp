/*
 * Keeps, for each of four subsystems, a pointer to the table of functions in force. The pointers
 * start at the built-in tables below, so callers find a callable function in every entry before
 * anything is installed. An install swaps the pointer and a getter loads it, with no lock on
 * either side; a later install replaces an earlier one.
 */
#include "core/services.h"

#include <atomic>

namespace zelpor::core {

namespace {

void nothing() {}
void nothing_u64(uint64_t) {}
std::string empty_object() { return "{}"; }

// ---- Stand-ins until the subsystems install their own tables ----

const CloudflareServices kCloudflareStandIn{
    .clear_sticky_winners = nothing,
    .clear_recovery_circuits = nothing,
    .clear_cf_caches = nothing,
    .set_active_domain = [](int, bool, std::string_view) {},
    .switch_balancer_generation = nothing_u64,
    .route_status_json = [] { return std::string(R"({"current_network_generation":1,"routes":[]})"); },
};

const NetServices kNetStandIn{
    .clear_resolver_cache = nothing,
    .set_dial_budget_generation = nothing_u64,
};

const Socks5Services kSocks5StandIn{
    .drain_warm_pools = nothing,
    .warm_pool_status_json = empty_object,
};

const SessionServices kSessionStandIn{
    .reset_network_sockets = [](std::string_view) {},
    .rebuild_standby_pools = [](bool) {},
    .prewarm_standby_pools = nothing,
    .session_transport = [] { return std::string("idle"); },
};

template <class Table>
class ServiceSlot {
 public:
  // Being constexpr, it lets the slots below be set before any dynamic initialisation runs, so an
  // install made from another file's static constructor is not overwritten.
  explicit constexpr ServiceSlot(const Table* stand_in) : table_(stand_in) {}
  // A caller that holds on to the reference keeps using the table it got, even after another
  // install.
  const Table& get() const noexcept { return *table_.load(std::memory_order_acquire); }
  // Release pairs with the acquire in get(): a reader that sees the new pointer also sees the
  // entries filled in before the install. Only the address is kept.
  void install(const Table& table) noexcept { table_.store(&table, std::memory_order_release); }

 private:
  std::atomic<const Table*> table_;
};

ServiceSlot<CloudflareServices> g_cloudflare{&kCloudflareStandIn};
ServiceSlot<NetServices> g_net{&kNetStandIn};
ServiceSlot<Socks5Services> g_socks5{&kSocks5StandIn};
ServiceSlot<SessionServices> g_session{&kSessionStandIn};

}  // namespace

const CloudflareServices& cloudflare_services() noexcept { return g_cloudflare.get(); }
const NetServices& net_services() noexcept { return g_net.get(); }
const Socks5Services& socks5_services() noexcept { return g_socks5.get(); }
const SessionServices& session_services() noexcept { return g_session.get(); }

void install_cloudflare_services(const CloudflareServices& t) noexcept { g_cloudflare.install(t); }
void install_net_services(const NetServices& t) noexcept { g_net.install(t); }
void install_socks5_services(const Socks5Services& t) noexcept { g_socks5.install(t); }
void install_session_services(const SessionServices& t) noexcept { g_session.install(t); }

}  // namespace zelpor::core
