/*
 * Fills the dial layer's report table with forwarding functions, so that a dial reaches ranking,
 * scores, recovery and telemetry in net through the table. A dial's host, address, stage and
 * generation pass through unchanged; a recovery cause is converted by number. Nothing is kept
 * here.
 */
#include "engine/dial_links.h"

#include "net/establishment_stage.h"
#include "net/node_independence.h"
#include "net/recovery.h"
#include "net/route_scores.h"
#include "ws/dial_reports.h"

namespace zelpor::engine {
namespace {

using boost::asio::ip::address;

// These pin three numeric values at compile time; the other enumerators must be kept in step by
// hand.
static_assert(static_cast<int>(ws::EstablishmentStage::Tcp) == static_cast<int>(net::EstablishmentStage::Tcp));
static_assert(static_cast<int>(ws::RecoveryCause::TcpTimeout) == static_cast<int>(net::RecoveryCause::TcpTimeout));
static_assert(static_cast<int>(ws::RecoveryCause::RateLimited429) ==
              static_cast<int>(net::RecoveryCause::RateLimited429));


net::RecoveryCause cause_of(ws::RecoveryCause cause) {
  // The cast carries the number over, so a cause inserted in the middle of one enumeration must go
  // to the same place in the other.
  return static_cast<net::RecoveryCause>(static_cast<uint8_t>(cause));
}

void route_outcome(uint64_t generation, std::string_view host, const address& ip, ws::EstablishmentStage stage) {
  net::record_route_outcome(generation, host, ip, stage);
}

void route_address(uint64_t generation, std::string_view host, const address& ip, ws::EstablishmentStage stage,
                   uint64_t elapsed_ms) {
  net::record_route_address(generation, host, ip, stage, elapsed_ms);
}

void recovery(const core::GenerationSnapshot& generations, std::string_view host, ws::RecoveryCause cause) {
  (void)net::run_recovery(generations, host, cause_of(cause));
}

void node_success(std::string_view host, const address& ip, std::string_view colo) {
  net::record_node_success(host, ip, colo);
}

void node_failure(std::string_view host, const address& ip) { net::record_node_failure(host, ip); }

uint64_t fingerprint_rotation() { return net::tls_fingerprint_rotation(); }

void clear_recovery(std::string_view host) { net::clear_recovery_for_key(host); }

}  // namespace

void install_dial_reports() {
  // The entries are matched by position, so their order must follow the fields of the ws table.
  ws::install_dial_reports({net::rank_route_candidates, route_outcome, route_address, recovery, node_success,
                            node_failure, fingerprint_rotation, clear_recovery});
}

}  // namespace zelpor::engine
