// What the WebSocket uplink reports to the network intelligence and asks of
// it: candidate ranking, route scores, reason-aware recovery, node telemetry
// and the TLS profile rotation. The network intelligence builds on this
// layer, so these are upward calls: one table, filled by the engine's wiring
// when the engine is loaded (core/upcalls.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/generations.h"
#include "core/upcalls.h"
#include "ws/establishment_stage.h"
#include "ws/recovery_cause.h"

namespace zelpor::ws {

struct NetworkReports {
  std::vector<boost::asio::ip::tcp::endpoint> (*rank_route_candidates)(
      uint64_t network_generation, std::string_view host,
      const std::vector<boost::asio::ip::tcp::endpoint>& candidates);
  void (*record_route_outcome)(uint64_t network_generation, std::string_view host,
                               const boost::asio::ip::address& ip, EstablishmentStage stage);
  void (*record_route_address)(uint64_t network_generation, std::string_view host,
                               const boost::asio::ip::address& ip, EstablishmentStage stage,
                               uint64_t elapsed_ms);
  void (*run_recovery)(const core::GenerationSnapshot& generations, std::string_view host,
                       RecoveryCause cause);
  // A dial's node outcome; dropped once a generation of the dial's snapshot
  // has moved (a stop, start or reset has forgotten what the dial was for).
  void (*record_node_success)(const core::GenerationSnapshot& generations, std::string_view host,
                              const boost::asio::ip::address& ip, std::string_view colo);
  void (*record_node_failure)(const core::GenerationSnapshot& generations, std::string_view host,
                              const boost::asio::ip::address& ip);
  uint64_t (*tls_fingerprint_rotation)();
  // Forgets the host's recovery state (policy entry and circuit).
  void (*clear_recovery_for_key)(std::string_view host);
};

core::UpcallSlot<NetworkReports>& network_reports_slot() noexcept;
inline const NetworkReports& network_reports() noexcept { return network_reports_slot().get(); }

// Clears the host's recovery state while the engine generations still equal
// the snapshot (under the read side of the engine lock); false when they
// moved and nothing was done.
bool clear_recovery_guarded(const core::GenerationSnapshot& generations, std::string_view host);

}  // namespace zelpor::ws
