// What an uplink dial tells the network-intelligence services, and what it
// asks of them: candidate ranking, route scores, reason-aware recovery,
// node telemetry and the TLS profile rotation. The engine installs the real
// services once at start-up; until then the stand-ins below apply (the
// candidates keep their order apart from Cloudflare IPv6 addresses moving
// last, rotation 0, every report dropped).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/generations.h"
#include "ws/establishment_stage.h"

namespace zelpor::ws {


// The failure causes a dial reports to the recovery policy.
enum class RecoveryCause : uint8_t {
  TcpTimeout = 2,
  TlsReset = 3,
  HttpUpgradeRejected = 4,
  RateLimited429 = 5,
};

struct DialReports {
  std::vector<boost::asio::ip::tcp::endpoint> (*rank_route_candidates)(
      uint64_t network_generation, std::string_view host,
      const std::vector<boost::asio::ip::tcp::endpoint>& candidates) = nullptr;
  void (*record_route_outcome)(uint64_t network_generation, std::string_view host,
                               const boost::asio::ip::address& ip, EstablishmentStage stage) = nullptr;
  void (*record_route_address)(uint64_t network_generation, std::string_view host,
                               const boost::asio::ip::address& ip, EstablishmentStage stage,
                               uint64_t elapsed_ms) = nullptr;
  void (*run_recovery)(const core::GenerationSnapshot& generations, std::string_view host,
                       RecoveryCause cause) = nullptr;
  void (*record_node_success)(std::string_view host, const boost::asio::ip::address& ip,
                              std::string_view colo) = nullptr;
  void (*record_node_failure)(std::string_view host, const boost::asio::ip::address& ip) = nullptr;
  uint64_t (*tls_fingerprint_rotation)() = nullptr;
  // Forgets the host's recovery state (policy entry and circuit).
  void (*clear_recovery_for_key)(std::string_view host) = nullptr;
};

// Replaces the services; a null member keeps its stand-in.
void install_dial_reports(const DialReports& reports) noexcept;
// The services in force (every member set).
const DialReports& dial_reports() noexcept;

// Clears the host's recovery state while the engine generations still equal
// the snapshot (under the read side of the engine lock); false when they
// moved and nothing was done.
bool clear_recovery_guarded(const core::GenerationSnapshot& generations, std::string_view host);

}  // namespace zelpor::ws
