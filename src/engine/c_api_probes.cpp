// The embedding interface's probe calls: each runs one probe to its end on
// the engine runtime, blocking the calling thread, and returns its outcome
// as a JSON document.
#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "core/runtime.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "engine/prober.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using zelpor::engine::hand_out_text;
using zelpor::engine::text_argument;

constexpr uint16_t kDefaultTcpProbePort = 443;
constexpr uint64_t kDefaultTcpProbeTimeoutMs = 2500;
constexpr uint64_t kDefaultHttpProbeTimeoutMs = 5000;
constexpr uint64_t kDefaultUplinkProbeTimeoutMs = 2500;
constexpr uint64_t kDefaultEndpointProbeTimeoutMs = 600;

// Zero and negative values select the fallback. The test has to come before the cast, since -1
// converted to uint64_t would become the largest possible time-out instead of the default.
uint64_t timeout_or(int timeout_ms, uint64_t fallback) {
  return timeout_ms < 1 ? fallback : static_cast<uint64_t>(timeout_ms);
}

template <class T>
T run_probe(zelpor::rt::Task<T> probe) {
  // The task is moved into the runtime and this thread sleeps until it ends. Called from a task of
  // the same runtime, it would hold up a thread the probe may need in order to finish.
  return zelpor::core::engine_runtime().block_on(std::move(probe));
}

// ordered_json keeps keys in insertion order, so the order of these assignments is the order in
// the output.
ordered_json endpoint_object(const zelpor::net::EndpointProbeResult& r) {
  ordered_json object = ordered_json::object();
  object["endpoint"] = r.endpoint;
  object["ip"] = r.ip;
  object["port"] = r.port;
  object["rtt_ms"] = r.rtt_ms;
  object["is_alive"] = r.is_alive;
  object["stage"] = r.stage;
  return object;
}

}  // namespace

ZELPOR_API char* ProbeTcpJson(const char* host, int port, int timeout_ms) {
  // The cast keeps the low 16 bits of a large value: 70000 becomes 4464 (70000 - 65536). Ports of
  // 0 or less never reach the cast and become 443.
  const uint16_t probe_port = port < 1 ? kDefaultTcpProbePort : static_cast<uint16_t>(port);
  const auto outcome = run_probe(zelpor::engine::probe_tcp_connect(
      text_argument(host), probe_port, timeout_or(timeout_ms, kDefaultTcpProbeTimeoutMs)));
  // Plain json sorts its keys, so the output order is alphabetical whatever the order of
  // assignment below.
  json document = json::object();
  if (outcome.ok) {
    // outcome.text has two meanings: the address after a success, the error message after a
    // failure. The document therefore holds exactly one of "ip" and "error".
    document["ip"] = outcome.text;
  } else {
    document["error"] = outcome.text;
  }
  document["rtt_ms"] = outcome.rtt_ms;
  document["success"] = outcome.ok;
  return hand_out_text(zelpor::core::compact_json_text(document));
}

ZELPOR_API char* ProbeHttpJson(const char* host, int timeout_ms) {
  const auto outcome = run_probe(
      zelpor::engine::probe_url(text_argument(host), timeout_or(timeout_ms, kDefaultHttpProbeTimeoutMs)));
  json document = json::object();
  // A missing round-trip time is written as an explicit null, so the "rtt_ms" key is present for
  // every outcome.
  document["rtt_ms"] = outcome.rtt_ms ? json(*outcome.rtt_ms) : json(nullptr);
  document["status"] = outcome.status;
  return hand_out_text(zelpor::core::compact_json_text(document));
}

ZELPOR_API char* ProbeUplinkJson(int kind, const char* host, int timeout_ms) {
  const auto r = run_probe(zelpor::engine::probe_uplink(
      kind, text_argument(host), timeout_or(timeout_ms, kDefaultUplinkProbeTimeoutMs)));
  ordered_json document = ordered_json::object();
  document["alive"] = r.alive;
  document["rtt_ms"] = r.rtt_ms;
  document["domain"] = r.domain;
  document["ip"] = r.ip;
  document["colo"] = r.colo;
  document["stage"] = r.stage;
  document["failure"] = r.failure;
  return hand_out_text(zelpor::core::compact_json_text(document), "{}");
}

// The second integer is handed to no probe: it changes nothing.
ZELPOR_API char* ProbeEndpointsJson(const char* list, int /*unused*/, int timeout_ms) {
  const auto results = run_probe(zelpor::engine::probe_endpoints(
      text_argument(list), timeout_or(timeout_ms, kDefaultEndpointProbeTimeoutMs)));
  // Starts as an explicit array: a default-constructed document would serialize as null when there
  // are no results, where the caller expects [].
  ordered_json document = ordered_json::array();
  // The order of probe_endpoints is kept; no sorting happens here.
  for (const auto& result : results) document.push_back(endpoint_object(result));
  return hand_out_text(zelpor::core::compact_json_text(document), "[]");
}
