/*
 * Holds process-wide connection points through which network code reaches services outside it: a
 * replaceable profile source, two replaceable hook tables, and the host-to-key conversion. The
 * profile is read through one atomic pointer without locking. The hook tables share one mutex,
 * held only to swap or copy a shared pointer, so callers run hooks outside it and an installer
 * never waits for a running hook.
 */
#include "net/environment.h"

#include <mutex>

#include "core/domain_key.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tuning.h"
#include "net/target_address.h"

namespace zelpor::net {

namespace {

// The installed network profile and the engine settings.
class EngineProfileSource final : public ProfileSource {
 public:
  bool is_mobile() const override { return core::is_mobile(); }
  DialLimits global_establishment_budget(bool is_mobile) const override {
    const core::EstablishmentBudget b = core::global_establishment_budget(is_mobile);
    return {b.max_establishment, b.max_background};
  }
  std::vector<boost::asio::ip::address> order_addresses_by_family(
      std::vector<boost::asio::ip::address> addresses) const override {
    return core::order_addresses_by_family(std::move(addresses));
  }
  bool tls_enabled() const override { return core::tls_enabled(); }
};

const EngineProfileSource g_default_profile;
std::atomic<const ProfileSource*> g_profile{&g_default_profile};

std::mutex g_hooks_mutex;
// Starts as a table with unset members, so readers get a non-null pointer even before
// installation; each member must still be tested before it is called.
std::shared_ptr<const CloudflareHooks> g_cf_hooks = std::make_shared<CloudflareHooks>();
std::shared_ptr<const GlobalResetHooks> g_reset_hooks = std::make_shared<GlobalResetHooks>();

// An address literal, bare or in brackets (with or without a port after).
bool is_ip_text(std::string_view s) {
  // For "[::1]:443" the closing bracket is at 4, so three characters from position 1 remain:
  // "::1". Without a closing bracket the text is parsed unchanged.
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
  }
  return parse_ip_literal(s).has_value();
}

}  // namespace

const ProfileSource& profile_source() noexcept { return *g_profile.load(std::memory_order_acquire); }

void set_profile_source(const ProfileSource* source) noexcept {
  // The release store pairs with the acquire load in profile_source, so a reader that sees the new
  // pointer also sees the object it points to fully built.
  g_profile.store(source ? source : &g_default_profile, std::memory_order_release);
}

void install_cloudflare_hooks(CloudflareHooks hooks) {
  auto next = std::make_shared<const CloudflareHooks>(std::move(hooks));
  std::lock_guard lock(g_hooks_mutex);
  g_cf_hooks = std::move(next);
}

std::shared_ptr<const CloudflareHooks> cloudflare_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_cf_hooks;
}

void install_global_reset_hooks(GlobalResetHooks hooks) {
  auto next = std::make_shared<const GlobalResetHooks>(std::move(hooks));
  std::lock_guard lock(g_hooks_mutex);
  g_reset_hooks = std::move(next);
}

std::shared_ptr<const GlobalResetHooks> global_reset_hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_reset_hooks;
}

std::string domain_key(std::string_view host) {
  std::string_view s = host;
  for (;;) {
    s = core::trim_white_space(s);
    const size_t scheme = s.find("://");
    if (scheme == std::string_view::npos) break;
    s.remove_prefix(scheme + 3);
  }
  if (size_t slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  if (is_ip_text(s)) return {};
  // Normalizes the original text; the stripped view serves only the address test.
  return core::normalize_domain(host);
}

}  // namespace zelpor::net
