// What the network intelligence reads of the rest of the engine, behind
// small seams: the installed network profile and settings, the Cloudflare
// uplinks' host state, and the engine's routing reset. The profile seam
// reads the engine's own profile unless a test installs another; the
// Cloudflare and reset seams do nothing until the layers above install
// their services at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/generations.h"
#include "net/establishment_stage.h"

namespace zelpor::net {

struct DialLimits {
  uint64_t max_establishment = 0;
  uint64_t max_background = 0;
  friend bool operator==(const DialLimits&, const DialLimits&) = default;
};

// The network profile and the engine settings, read at each use.
class ProfileSource {
 public:
  virtual ~ProfileSource() = default;
  // `metered` or `cellular` of the installed profile.
  virtual bool is_mobile() const = 0;
  // (establishment limit, background limit) for the installed profile.
  virtual DialLimits global_establishment_budget(bool is_mobile) const = 0;
  // The list reordered or filtered by the profile's family preference.
  virtual std::vector<boost::asio::ip::address> order_addresses_by_family(
      std::vector<boost::asio::ip::address> addresses) const = 0;
  // The transport-TLS switch (lookups use port 443 when set, else 80).
  virtual bool tls_enabled() const = 0;
};

// The source in force; never null. By default the engine's installed
// network profile and settings.
const ProfileSource& profile_source() noexcept;
// Replaces the source (nullptr restores the engine's). The source must
// outlive its use; meant for tests.
void set_profile_source(const ProfileSource* source) noexcept;

inline bool current_is_mobile() { return profile_source().is_mobile(); }
inline bool current_tls_enabled() { return profile_source().tls_enabled(); }
inline std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses) {
  return profile_source().order_addresses_by_family(std::move(addresses));
}

// The Cloudflare uplinks' per-host state that recovery acts on. Unset
// members do nothing.
struct CloudflareHooks {
  std::function<void(std::string_view host)> forget_cf_host;
  std::function<void(std::string_view host, std::chrono::milliseconds duration,
                     std::string_view reason, EstablishmentStage stage, uint64_t network_generation)>
      open_recovery_circuit;
  std::function<void(std::string_view host)> close_recovery_circuit;
};
void install_cloudflare_hooks(CloudflareHooks hooks);
// A copy of the installed hooks (cheap enough for the failure paths).
std::shared_ptr<const CloudflareHooks> cloudflare_hooks();

// The node key of a host text: the engine's domain key, and empty for an
// address literal in any form (bare or bracketed, with or without a port),
// so that nodes are never keyed by (a piece of) an address.
std::string domain_key(std::string_view host);

// The engine's network-wide routing reset, asked for when recovery of a key
// is exhausted. Recovery runs on runtime workers, so nothing here may wait
// for the active-session lock: `try_lock_active_session` takes it only when
// it is free and returns an owning handle (empty when busy: a start or stop
// holds it, and the request counts as stale).
struct GlobalResetHooks {
  std::function<std::shared_ptr<void>()> try_lock_active_session;
  std::function<void(const core::GenerationSnapshot& captured, std::string_view reason)>
      reset_network_routing;
};
void install_global_reset_hooks(GlobalResetHooks hooks);
std::shared_ptr<const GlobalResetHooks> global_reset_hooks();

}  // namespace zelpor::net
