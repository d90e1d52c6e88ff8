// TLS handshake observability: every uplink TLS handshake counted per
// (relay host, network generation), summarised for the embedding interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelpor::core {

enum class HandshakeKind { Full, FullAfterHelloRetry, Resumed, NotReported };

struct TlsHostStats {
  std::string hostname;
  uint64_t network_generation = 0;
  uint64_t full_handshakes = 0;
  uint64_t resumed_handshakes = 0;
  uint64_t handshake_failures = 0;
  uint64_t total_duration_ms = 0;
  uint64_t min_duration_ms = 0;
  uint64_t max_duration_ms = 0;
  double avg_duration_ms = 0.0;
  double resumption_ratio = 0.0;
  std::optional<std::string> last_handshake_kind;
  uint64_t last_duration_ms = 0;
  std::optional<std::string> last_error;
};

// The records, per (host, network generation); held by the engine's state.
struct TlsStatsStore {
  std::shared_mutex mutex;
  std::map<std::pair<std::string, uint64_t>, TlsHostStats> records;
};

struct TlsObservabilityStatus {
  uint64_t current_network_generation = 1;
  uint64_t total_full_handshakes = 0;
  uint64_t total_resumed_handshakes = 0;
  uint64_t total_handshake_failures = 0;
  double global_resumption_ratio = 0.0;
  std::vector<TlsHostStats> hosts;  // newest generation first, then by host name
};

void record_tls_handshake(std::string_view host, uint64_t network_generation, HandshakeKind kind,
                          uint64_t duration_ms);
void record_tls_handshake_failure(std::string_view host, uint64_t network_generation, uint64_t duration_ms,
                                  std::string_view error_text);
// Summary of every record, with the installed profile's generation read
// while the store is held (store lock, then the profile's lock).
TlsObservabilityStatus tls_observability_status();
// Compact JSON, keys in declared order; "{}" when it cannot be written.
std::string write_tls_observability(const TlsObservabilityStatus& status);

}  // namespace zelpor::core
