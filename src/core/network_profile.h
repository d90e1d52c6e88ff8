// The network profile: what the embedding front end reports about the
// network the device is on. One installed profile per process, behind its
// own reader/writer lock; installs run under the engine lock and move the
// engine generations (the engine's apply_network_profile wraps the whole
// install). Until a profile is installed the default applies (no
// transport, screen on, IPv4 only, generation 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/generations.h"
#include "runtime/result.h"

namespace zelpor::core {

// Latest measured link quality.
struct TransportSli {
  uint64_t measured_at_ms = 0;
  int64_t smoothed_rtt_ms = -1;  // below 1: no RTT sample
  uint64_t jitter_ms = 0;
  uint8_t success_rate_percent = 100;
  uint64_t downstream_bps = 0;  // 0: not measured
  uint64_t upstream_bps = 0;
  uint64_t bufferbloat_ms = 0;
  friend bool operator==(const TransportSli&, const TransportSli&) = default;
};

// Fields in declared order, which is also the order of the JSON document.
struct NetworkProfile {
  uint32_t schema_version = 1;
  uint64_t generation = 1;
  bool validated = false;
  bool suspended = true;
  bool metered = false;
  bool roaming = false;
  bool congested = false;
  std::string transport = "NONE";
  bool cellular = false;
  bool wifi = false;
  uint32_t estimated_down_kbps = 0;
  uint32_t estimated_up_kbps = 0;
  bool screen_on = true;
  bool power_save_mode = false;
  std::string power_mode = "ACTIVE";
  TransportSli transport_sli;
  uint64_t happy_eyeballs_delay_ms = 0;
  std::string ip_family_preference = "IPV4_ONLY";
  uint64_t websocket_keep_alive_seconds = 60;
  friend bool operator==(const NetworkProfile&, const NetworkProfile&) = default;
};

NetworkProfile default_network_profile();

// All seven fields equal.
bool transport_config_equal(const TransportSli& a, const TransportSli& b) noexcept;

// An independent copy of the installed profile.
NetworkProfile network_profile_snapshot();
// The installed profile's generation.
uint64_t network_profile_get();
// Set by every install: the profile is metered or cellular.
bool is_mobile() noexcept;

// Reads a profile document (an object or a positional array): the profile
// as read, fields left out at their defaults, or "invalid network
// profile: {}". Nothing is installed.
rt::Result<NetworkProfile, std::string> read_network_profile(std::string_view json_text);

// The installed profile as compact JSON, keys in declared order.
std::string write_network_profile();
std::string write_network_profile(const NetworkProfile& profile);

// Normalisation alone (derived fields, clamps), without installing.
NetworkProfile normalize_network_profile(NetworkProfile profile);

// What installing a profile did.
struct ProfileInstall {
  bool generation_changed = false;  // the generation number differs from the installed one
  NetworkProfile in_force;          // the installed profile afterwards (the old one when refused)
};
// Installs a normalised profile; one of an older generation than the
// installed one is refused. The caller holds the engine lock (write) and
// passes the generations it guards: a significant change moves the
// network and routing generations. The subsystems keyed by the network
// generation (dial budget, domain balancer, route scores) are re-keyed by
// the caller, still under the lock, when generation_changed is set.
ProfileInstall install_network_profile(GenerationSnapshot& generations, NetworkProfile profile);

// The installed profile with another generation, or switched to cellular
// (true) or Wi-Fi (false); every other field kept. Not installed.
NetworkProfile profile_with_generation(uint64_t generation);
NetworkProfile profile_with_cellular(bool cellular);

// Resolved addresses reordered or filtered by ip_family_preference:
// IPV6_FIRST puts IPv6 first, IPV4_ONLY drops IPv6, DUAL_STACK keeps the list.
std::vector<boost::asio::ip::address> order_addresses_by_family(
    std::vector<boost::asio::ip::address> addresses);

}  // namespace zelpor::core
