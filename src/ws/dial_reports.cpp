#include "ws/dial_reports.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

#include "ws/candidates.h"

namespace zelpor::ws {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

std::vector<tcp::endpoint> keep_order(uint64_t, std::string_view, const std::vector<tcp::endpoint>& candidates) {
  std::vector<tcp::endpoint> ranked = candidates;
  std::stable_sort(ranked.begin(), ranked.end(), [](const tcp::endpoint& a, const tcp::endpoint& b) {
    return cmp_cloudflare_ipv6(a.address(), b.address());
  });
  return ranked;
}
void drop_outcome(uint64_t, std::string_view, const address&, EstablishmentStage) {}
void drop_address(uint64_t, std::string_view, const address&, EstablishmentStage, uint64_t) {}
void drop_recovery(const core::GenerationSnapshot&, std::string_view, RecoveryCause) {}
void drop_node_success(std::string_view, const address&, std::string_view) {}
void drop_node_failure(std::string_view, const address&) {}
uint64_t no_rotation() { return 0; }
void drop_clear(std::string_view) {}

constexpr DialReports kStandIns{keep_order,        drop_outcome,      drop_address, drop_recovery,
                                drop_node_success, drop_node_failure, no_rotation,  drop_clear};

// Installed once at start-up, read by every dial: the table is swapped as a
// whole so a reader never sees a half-written one.
std::atomic<const DialReports*> g_reports{&kStandIns};

}  // namespace

void install_dial_reports(const DialReports& reports) noexcept {
  // Every installed table lives for the rest of the process: dials may
  // still read an earlier one. Installs happen once at start-up (and in
  // tests), so the list stays short.
  static std::mutex mutex;
  static auto* installed = new std::list<DialReports>();
  std::lock_guard lock(mutex);
  DialReports* table = &installed->emplace_back(kStandIns);
  if (reports.rank_route_candidates) table->rank_route_candidates = reports.rank_route_candidates;
  if (reports.record_route_outcome) table->record_route_outcome = reports.record_route_outcome;
  if (reports.record_route_address) table->record_route_address = reports.record_route_address;
  if (reports.run_recovery) table->run_recovery = reports.run_recovery;
  if (reports.record_node_success) table->record_node_success = reports.record_node_success;
  if (reports.record_node_failure) table->record_node_failure = reports.record_node_failure;
  if (reports.tls_fingerprint_rotation) table->tls_fingerprint_rotation = reports.tls_fingerprint_rotation;
  if (reports.clear_recovery_for_key) table->clear_recovery_for_key = reports.clear_recovery_for_key;
  g_reports.store(table, std::memory_order_release);
}

const DialReports& dial_reports() noexcept { return *g_reports.load(std::memory_order_acquire); }

bool clear_recovery_guarded(const core::GenerationSnapshot& generations, std::string_view host) {
  const auto clear = dial_reports().clear_recovery_for_key;
  return core::engine_generations().run_guarded(generations, [&] { clear(host); });
}

}  // namespace zelpor::ws
