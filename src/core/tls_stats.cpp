/*
 * Keeps running TLS handshake figures per host and network generation and reports them as a
 * summary or as JSON. Both recording functions take the store's exclusive lock, find or create the
 * record and update it in place. The summary copies the records under the shared lock, then sorts
 * and totals the copies after releasing it, which keeps the time handshakes must wait short. The
 * JSON writer works from that summary alone and needs no lock.
 */
#include "core/tls_stats.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "core/core_state.h"
#include "core/json_text.h"
#include "core/network_profile.h"

namespace zelpor::core {
namespace {

using Store = TlsStatsStore;

Store& store() { return core_state().tls_stats; }

// The caller must hold the store's exclusive lock, both for a possible insertion and for as long
// as it uses the returned reference. The same host under a new generation gets a separate record
// starting from zero.
TlsHostStats& record_for(Store& s, std::string_view host, uint64_t generation) {
  auto key = std::make_pair(std::string(host), generation);
  auto it = s.records.find(key);
  if (it == s.records.end()) {
    TlsHostStats fresh;
    // Copied out of the key before the emplace below moves the key away.
    fresh.hostname = key.first;
    fresh.network_generation = generation;
    it = s.records.emplace(std::move(key), std::move(fresh)).first;
  }
  return it->second;
}

const char* kind_text(HandshakeKind kind) {
  switch (kind) {
    case HandshakeKind::Full:
      return "full";
    case HandshakeKind::FullAfterHelloRetry:
      return "full_hrr";
    case HandshakeKind::Resumed:
      return "resumed";
    case HandshakeKind::NotReported:
      break;
  }
  return "unknown";
}

// An absent text becomes JSON null, so its key still appears in the output.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

void record_tls_handshake(std::string_view host, uint64_t generation, HandshakeKind kind,
                          uint64_t duration_ms) {
  auto& s = store();
  std::unique_lock lock(s.mutex);
  auto& r = record_for(s, host, generation);
  // Only Resumed counts as a resumption. A handshake after a hello retry, or one whose kind was
  // not reported, counts as full even though kind_text labels it differently.
  if (kind == HandshakeKind::Resumed) {
    ++r.resumed_handshakes;
  } else {
    ++r.full_handshakes;
  }
  r.total_duration_ms += duration_ms;
  // Zero stands for no minimum yet; without that test the initial 0 would stay the smallest value
  // for good.
  if (r.min_duration_ms == 0 || r.min_duration_ms > duration_ms) r.min_duration_ms = duration_ms;
  r.max_duration_ms = std::max(r.max_duration_ms, duration_ms);
  // At least 1, since one of the two counters was just raised, so the divisions are defined.
  // Failures are not part of it: 3 full and 1 resumed handshakes give a ratio of 0.25, however
  // many attempts failed.
  const double n = static_cast<double>(r.full_handshakes + r.resumed_handshakes);
  r.avg_duration_ms = static_cast<double>(r.total_duration_ms) / n;
  r.resumption_ratio = static_cast<double>(r.resumed_handshakes) / n;
  r.last_handshake_kind = kind_text(kind);
  r.last_duration_ms = duration_ms;
  // A success clears the error text but leaves the failure count standing.
  r.last_error.reset();
}

void record_tls_handshake_failure(std::string_view host, uint64_t generation, uint64_t duration_ms,
                                  std::string_view error_text) {
  auto& s = store();
  std::unique_lock lock(s.mutex);
  auto& r = record_for(s, host, generation);
  // A failure changes only its count and the "last" fields. Its duration stays out of the total,
  // minimum, maximum and average, which describe completed handshakes.
  ++r.handshake_failures;
  r.last_handshake_kind = "failed";
  r.last_duration_ms = duration_ms;
  r.last_error = std::string(error_text);
}

TlsObservabilityStatus tls_observability_status() {
  TlsObservabilityStatus status;
  {
    auto& s = store();
    std::shared_lock lock(s.mutex);
    // Takes the profile's lock inside the store's, so code that holds the profile's lock must not
    // wait for the store, or the two could deadlock.
    status.current_network_generation = network_profile_get();
    status.hosts.reserve(s.records.size());
    for (const auto& [key, record] : s.records) status.hosts.push_back(record);
  }
  std::sort(status.hosts.begin(), status.hosts.end(), [](const auto& a, const auto& b) {
    if (a.network_generation != b.network_generation) return a.network_generation > b.network_generation;
    return a.hostname < b.hostname;
  });
  for (const auto& h : status.hosts) {
    status.total_full_handshakes += h.full_handshakes;
    status.total_resumed_handshakes += h.resumed_handshakes;
    status.total_handshake_failures += h.handshake_failures;
  }
  // The global ratio comes from the summed counts, not from averaging the hosts' ratios: 1 of 1
  // resumed on one host and 0 of 9 on another give 0.1, not 0.5.
  const uint64_t completed = status.total_full_handshakes + status.total_resumed_handshakes;
  status.global_resumption_ratio =
      completed == 0 ? 0.0
                     : static_cast<double>(status.total_resumed_handshakes) / static_cast<double>(completed);
  return status;
}

std::string write_tls_observability(const TlsObservabilityStatus& status) {
  try {
    nlohmann::ordered_json hosts = nlohmann::ordered_json::array();
    for (const auto& h : status.hosts) {
      // The JSON library turns a brace list into an object only if every element is a pair that
      // starts with a string; an element of another shape would make the whole entry an array.
      hosts.push_back({
          {"hostname", h.hostname},
          {"network_generation", h.network_generation},
          {"full_handshakes", h.full_handshakes},
          {"resumed_handshakes", h.resumed_handshakes},
          {"handshake_failures", h.handshake_failures},
          {"total_duration_ms", h.total_duration_ms},
          {"min_duration_ms", h.min_duration_ms},
          {"max_duration_ms", h.max_duration_ms},
          {"avg_duration_ms", h.avg_duration_ms},
          {"resumption_ratio", h.resumption_ratio},
          {"last_handshake_kind", optional_text(h.last_handshake_kind)},
          {"last_duration_ms", h.last_duration_ms},
          {"last_error", optional_text(h.last_error)},
      });
    }
    nlohmann::ordered_json doc = {
        {"current_network_generation", status.current_network_generation},
        {"total_full_handshakes", status.total_full_handshakes},
        {"total_resumed_handshakes", status.total_resumed_handshakes},
        {"total_handshake_failures", status.total_handshake_failures},
        {"global_resumption_ratio", status.global_resumption_ratio},
        {"hosts", std::move(hosts)},
    };
    return compact_json_text(doc);
  } catch (...) {
    return "{}";
  }
}

void CoreState::clear_tls_host_stats() {
  // The exclusive lock lets a summary that is being copied finish first. Later handshakes create
  // their records again from zero.
  std::unique_lock lock(tls_stats.mutex);
  tls_stats.records.clear();
}

}  // namespace zelpor::core
