/*
 * Runs the TCP, URL, uplink and endpoint probes and turns each outcome into a result value. An
 * uplink probe first fixes its budget, port and labels, then follows one of three paths: a Worker
 * is asked by GET and then by WebSocket, a WARP endpoint by a UDP handshake, and the anycast
 * domains by WebSocket one after another. The Worker path reuses the URL probe, and the TCP,
 * Worker and anycast paths share the Cloudflare resolver. Tunnels opened on the way are handed to
 * detached tasks for closing.
 */
#include "engine/prober.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "awg/profile/warp.h"
#include "awg/protocol/probe_initiation.h"
#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/domain_list.h"
#include "cloudflare/host_class.h"
#include "cloudflare/http_client.h"
#include "cloudflare/resolve.h"
#include "core/domain_key.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/text.h"
#include "net/dns.h"
#include "net/endpoint_probe.h"
#include "net/probe_hosts.h"
#include "net/tcp_probe.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "ws/handshake.h"
#include "ws/race.h"
#include "ws/send.h"

namespace zelpor::engine {
namespace {

using boost::asio::ip::tcp;
using net::UplinkProbeResult;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerTcpV2Path = "/tcp-v2";
constexpr std::string_view kAnycastRelayLabel = "kws2.";
constexpr int32_t kAnycastProbeDc = 2;
// Caps both the length of the candidate list and the number of domains dialled.
constexpr std::size_t kAnycastCandidates = 3;
// Counts entries looked at, not accepted: a repeated or refused entry uses up one look.
constexpr std::size_t kInstalledDomainsLooked = 6;
constexpr std::size_t kAnycastRaceAddresses = 4;

// ---- Host texts -----------------------------------------------------------------

// The host a TCP probe resolves: trimmed, an IPv6 literal taken out of its
// brackets, a host name without its trailing dot; nullopt unless it is a
// probe host.
std::optional<std::string> tcp_probe_host(std::string_view text) {
  std::string_view host = core::trim_white_space(text);
  // The length test comes first because front() and back() need a non-empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::optional<std::string_view> name = net::probe_host_name(host);
  if (!name) return std::nullopt;
  return std::string(*name);
}

void remove_leading_repeats(std::string_view& text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
}

// The URL probe's target text: trimmed, then every leading "https://",
// then "http://", then "wss://" removed.
std::string_view url_probe_text(std::string_view target) {
  std::string_view text = core::trim_white_space(target);
  remove_leading_repeats(text, "https://");
  remove_leading_repeats(text, "http://");
  remove_leading_repeats(text, "wss://");
  return text;
}

// What the URL probe's URL carries after the host: the path and query
// exactly as given, or the root "/" when nothing but slashes follows the
// host.
std::string_view url_path_and_query(std::string_view given) {
  // An empty rest and "///" both give "/"; "/a/" keeps its last slash and "?q=1" gets none in
  // front.
  if (given.find_first_not_of('/') == std::string_view::npos) return "/";
  return given;
}

// ---- Uplink probe --------------------------------------------------------------

struct UplinkProbeStart {
  std::chrono::milliseconds budget;  // T: the time-out clamped to 400..8000 ms
  // This flag, the port and the label come from a single read of the TLS setting, so they agree
  // with one another for the whole probe.
  bool tls = false;
  uint16_t dial_port = 80;
  std::string_view transport_label;
};

UplinkProbeStart start_uplink_probe(uint64_t timeout_ms) {
  UplinkProbeStart start;
  // A time-out of 100 becomes 400 and one of 20000 becomes 8000.
  start.budget = std::chrono::milliseconds(std::clamp(timeout_ms, kUplinkProbeMinMs, kUplinkProbeMaxMs));
  start.tls = core::tls_enabled();
  start.dial_port = start.tls ? 443 : 80;
  start.transport_label = start.tls ? net::kUplinkTransportWssTls : net::kUplinkTransportWsPlain80;
  return start;
}

// The transport label fills the field in which a live result carries its stage. An rtt_ms of -1
// stands for no measured round trip.
UplinkProbeResult failed_uplink(const UplinkProbeStart& start, std::string domain, std::string_view failure,
                                int64_t rtt_ms = -1, std::string ip = {}) {
  return UplinkProbeResult{false,
                           rtt_ms,
                           std::move(domain),
                           std::move(ip),
                           {},
                           std::string(start.transport_label),
                           std::string(failure)};
}

UplinkProbeResult alive_uplink(int64_t rtt_ms, std::string domain, std::string ip, std::string colo,
                               std::string_view stage) {
  return UplinkProbeResult{true,
                           rtt_ms,
                           std::move(domain),
                           std::move(ip),
                           std::move(colo),
                           std::string(stage),
                           std::string(net::kUplinkFailureNone)};
}

// The tunnel of a probe is closed off the caller's path.
void close_in_background(ws::WsStreamPtr stream) {
  // The detached task owns the stream, so the probe can return its result while the closing still
  // runs.
  rt::spawn_detached(core::engine_executor(), ws::ws_close_gracefully(std::move(stream)));
}

// A Cloudflare host through the Cloudflare resolver, any other host through
// the system resolver (whose errors count as no address).
rt::Task<net::AddressList> resolve_probe_host(std::string host) {
  if (is_cfproxy_domain(host)) co_return co_await cf::resolve_cf_domain(std::move(host));
  auto resolved = co_await net::system_resolve(std::move(host));
  co_return resolved.ok() ? std::move(resolved).value() : net::AddressList{};
}

// Asks the cheaper question first: a GET of the root that is answered with success or 429 settles
// the result, and any other outcome leads to a WebSocket handshake on the path of the kind. The
// GET and the handshake are each given the whole budget, so the probe can outlast it.
rt::Task<UplinkProbeResult> probe_worker(net::ProbeKind kind, std::string given_host,
                                         UplinkProbeStart start) {
  // A blank host means the configured Worker; a host that was given wins over it.
  const std::string chosen = core::trim_white_space(given_host).empty() ? core::custom_worker() : given_host;
  const std::string host = cf::unicode_lower(core::strip_trailing_dots(core::trim_white_space(chosen)));
  if (host.empty() || !net::is_probe_host(host))
    co_return failed_uplink(start, {}, net::kUplinkFailureHostResolutionFailed);

  const bool tcp_v2 = kind == net::ProbeKind::WorkerTcpV2;
  // Cooldowns are kept per scope, so a pause in one scope does not stop the probe of the other
  // kind.
  const cf::CooldownScope scope = tcp_v2 ? cf::CooldownScope::Socks5 : cf::CooldownScope::Mtproto;
  // A host still cooling down is reported as rate limited without sending it a request.
  if (cf::cooldown_remaining(host, scope) > Clock::duration::zero())
    co_return failed_uplink(start, host, net::kUplinkFailureRateLimited429);

  const std::string_view alive_stage = start.tls ? net::kUplinkStageWorkerWss : net::kUplinkStageWorkerWs80;
  const net::UrlProbeOutcome root = co_await probe_url(host, static_cast<uint64_t>(start.budget.count()));
  // rtt_ms may be dereferenced here and below because probe_url fills it for exactly these two
  // statuses. A further status tested this way must carry one too.
  if (root.status == net::kUrlRateLimited429)
    co_return failed_uplink(start, host, net::kUplinkFailureRateLimited429,
                            static_cast<int64_t>(*root.rtt_ms));
  if (root.status == net::kUrlOnline)
    co_return alive_uplink(static_cast<int64_t>(*root.rtt_ms), host, {}, {}, alive_stage);

  // A root that answers 404, say, comes here as well: the Worker may still accept the tunnel, so
  // the handshake decides.
  const std::vector<cf::IpAddress> addresses = co_await cf::resolve_cf_domain(host);
  if (addresses.empty()) co_return failed_uplink(start, host, net::kUplinkFailureConnectTimeout);
  const std::string first_ip = addresses.front().to_string();
  const std::string path(tcp_v2 ? kWorkerTcpV2Path : ws::kRelayPath);
  const auto started = Clock::now();
  // One endpoint is raced, so first_ip names the dialled address in the failed result and in the
  // live one.
  auto race = ws::connect_ws_candidates(start.budget, host, path,
                                        {tcp::endpoint(addresses.front(), start.dial_port)}, std::nullopt);
  auto raced = co_await std::move(race);
  if (!raced.ok())
    co_return failed_uplink(start, host, net::classify_probe_failure(raced.error(), start.tls), -1, first_ip);
  ws::WsStreamPtr stream = std::move(raced.value().stream);
  // Read before the stream is moved into the closing task.
  std::string colo = stream->colo();
  close_in_background(std::move(stream));
  co_return alive_uplink(net::elapsed_ms_at_least_1(started), host, first_ip, std::move(colo), alive_stage);
}

// The WARP service's first endpoint address on the probe port.
std::string warp_probe_default_endpoint() {
  // Requires the constant to hold a host and a port, as the result is dereferenced. Its own port
  // is dropped for the probe port.
  const std::optional<net::HostPort> warp = net::parse_host_port(awg::kWarpEndpoint);
  return warp->host + std::string(kWarpProbePortSuffix);
}

rt::Task<UplinkProbeResult> probe_warp(std::string given_host, UplinkProbeStart start) {
  const std::string_view trimmed = core::trim_white_space(given_host);
  std::string endpoint;
  if (trimmed.empty()) {
    endpoint = warp_probe_default_endpoint();
  } else if (trimmed.find(':') != std::string_view::npos) {
    // A colon is taken as a sign that the port is given: "h.example:500" stays as it is, while
    // "h.example" becomes "h.example:2408".
    endpoint = trimmed;
  } else {
    endpoint = std::string(trimmed) + std::string(kWarpProbePortSuffix);
  }
  net::EndpointProbeResult answer =
      co_await net::probe_endpoint(endpoint, static_cast<uint64_t>(start.budget.count()),
                                   &awg::build_warp_probe_initiation, net::probe_call_deadline());
  if (answer.is_alive)
    co_return alive_uplink(answer.rtt_ms, std::move(endpoint), std::move(answer.ip), {},
                           net::kUplinkStageAwgUdp);
  // The round trip and address of the answer are kept even on failure, so the caller sees how far
  // the probe came.
  UplinkProbeResult result =
      failed_uplink(start, std::move(endpoint), net::kUplinkFailureWarpHandshakeTimeout, answer.rtt_ms,
                    std::move(answer.ip));
  // Replaces the WebSocket transport label set by failed_uplink, which does not describe a UDP
  // probe.
  result.stage = std::move(answer.stage);
  co_return result;
}

// A domain that is a probe host, without its trailing dot, once.
void add_candidate(std::vector<std::string>& candidates, std::string_view domain) {
  const std::optional<std::string_view> name = net::probe_host_name(domain);
  if (!name) return;
  // The first occurrence keeps its place, so an earlier source outranks a later one that names the
  // same domain.
  if (std::find(candidates.begin(), candidates.end(), *name) != candidates.end()) return;
  candidates.emplace_back(*name);
}

// The installed proxy-domain list, or, while none is installed (no session
// has started yet), the user's cache file.
std::vector<std::string> proxy_domains() {
  // The list is copied out, so the state's read access is over before the cache file is touched.
  std::vector<std::string> installed =
      core::cf_proxy_state().read([](const core::CfProxyState& state) { return state.domains; });
  if (!installed.empty()) return installed;
  const std::optional<std::filesystem::path> cache = cf::domain_cache_path();
  if (!cache) return {};
  // A cache that yields no list counts as an empty one, and the candidates then come from the
  // other sources.
  return cf::read_domain_cache(*cache).value_or(std::vector<std::string>{});
}

// Dials the candidates one after another and returns at the first tunnel that opens. If none does,
// the result names the domain tried last, with its failure.
rt::Task<UplinkProbeResult> probe_anycast(std::string given_host, UplinkProbeStart start) {
  const std::string given_domain = core::normalize_domain(given_host);
  // An empty domain passes: it means that the caller named none, and the probe picks its own
  // candidates. A domain that was given but is unusable ends the probe instead of being replaced
  // silently.
  if (!given_domain.empty() && !net::is_probe_host(given_domain))
    co_return failed_uplink(start, {}, net::kUplinkFailureHostResolutionFailed);

  // Without any proxy domain there is nothing to dial: the failure of a
  // Worker kind without a Worker.
  const std::vector<std::string> candidates = anycast_probe_candidates(given_domain);
  if (candidates.empty()) co_return failed_uplink(start, {}, net::kUplinkFailureHostResolutionFailed);
  // Half the budget, held within 600..1800 ms: 400 gives 600, 3000 gives 1500 and 8000 gives 1800.
  // Three attempts thus have at most 5400 ms for their handshakes; the lookups come on top.
  const auto attempt_budget = std::chrono::milliseconds(
      std::clamp<int64_t>(start.budget.count() / 2, kAnycastAttemptMinMs, kAnycastAttemptMaxMs));
  const std::string_view alive_stage =
      start.tls ? net::kUplinkStageVorandelWss : net::kUplinkStageVorandelWs80;
  std::string domain;
  std::string_view last_failure = net::kUplinkFailureHostResolutionFailed;
  for (std::size_t i = 0; i < candidates.size() && i < kAnycastCandidates; ++i) {
    domain = candidates[i];
    // The relay host is what is resolved and dialled, while the results name the bare domain:
    // "example.org" is dialled as "kws2.example.org".
    const std::string relay_host = std::string(kAnycastRelayLabel) + domain;
    const std::vector<cf::IpAddress> addresses = co_await cf::resolve_cf_domain(relay_host);
    if (addresses.empty()) {
      last_failure = net::kUplinkFailureHostResolutionFailed;
      // A domain without addresses costs no handshake time and leaves the later candidates their
      // turn.
      continue;
    }
    std::vector<tcp::endpoint> race_candidates;
    for (std::size_t a = 0; a < addresses.size() && a < kAnycastRaceAddresses; ++a)
      race_candidates.emplace_back(addresses[a], start.dial_port);
    // Started after the lookup, so the round trip covers the connect and the handshake alone.
    const auto started = Clock::now();
    auto race = ws::connect_ws_candidates(attempt_budget, relay_host, std::string(ws::kRelayPath),
                                          std::move(race_candidates), std::nullopt);
    auto raced = co_await std::move(race);
    if (raced.ok()) {
      const int64_t rtt_ms = net::elapsed_ms_at_least_1(started);
      // Several addresses compete, so the winner's address is taken from the race result.
      std::string ip = raced.value().address.address().to_string();
      ws::WsStreamPtr stream = std::move(raced.value().stream);
      std::string colo = stream->colo();
      close_in_background(std::move(stream));
      co_return alive_uplink(rtt_ms, std::move(domain), std::move(ip), std::move(colo), alive_stage);
    }
    last_failure = net::classify_probe_failure(raced.error(), start.tls);
  }
  co_return failed_uplink(start, std::move(domain), last_failure);
}

}  // namespace

// Gathers from the best source to the last resort and stops at three. With a given and an active
// domain present, one place is left: if the first installed entry repeats the active domain, the
// second one takes it and the built-in list is not used.
std::vector<std::string> anycast_probe_candidates(const std::string& given_domain) {
  std::vector<std::string> candidates;
  add_candidate(candidates, given_domain);
  const std::optional<std::string> active = cf::domain_balancer().read(
      [](const cf::DomainBalancer& balancer) { return balancer.active_domain(kAnycastProbeDc, false); });
  if (active) add_candidate(candidates, *active);
  const std::vector<std::string> installed = proxy_domains();
  for (std::size_t i = 0; i < installed.size() && i < kInstalledDomainsLooked; ++i) {
    if (candidates.size() >= kAnycastCandidates) break;
    // Brought to the same key form as the given domain, because add_candidate compares exact text.
    add_candidate(candidates, core::normalize_domain(cf::normalize_cf_domain(installed[i])));
  }
  const std::vector<std::string> builtin = cf::builtin_domain_list();
  for (std::size_t i = 0; i < builtin.size() && i < kAnycastCandidates; ++i) {
    if (candidates.size() >= kAnycastCandidates) break;
    add_candidate(candidates, builtin[i]);
  }
  return candidates;
}

bool is_cfproxy_domain(std::string_view host) {
  if (cf::is_cloudflare_host(host)) return true;
  // The built-in list is compared by domain key, so the host must be normalised first; a host with
  // an empty key matches nothing.
  const std::string key = core::normalize_domain(host);
  if (key.empty()) return false;
  const std::vector<std::string> builtin = cf::builtin_domain_list();
  return std::find(builtin.begin(), builtin.end(), key) != builtin.end();
}

rt::Task<net::TcpProbeOutcome> probe_tcp_connect(std::string host, uint16_t port, uint64_t timeout_ms) {
  // Taken before the lookup and passed on to the connects, so a slow lookup shortens what is left
  // for them.
  const auto deadline = net::probe_call_deadline();
  const std::optional<std::string> target = tcp_probe_host(host);
  if (!target) co_return net::TcpProbeOutcome{false, -1, std::string(net::kTcpHostResolutionFailed)};
  auto resolved = co_await rt::timeout_at(deadline, resolve_probe_host(*target));
  // A lookup cut off by the deadline is treated like one that found no address.
  net::AddressList addresses = resolved ? std::move(*resolved) : net::AddressList{};
  co_return co_await net::probe_tcp_addresses(std::move(addresses), port, timeout_ms, deadline);
}

rt::Task<net::UrlProbeOutcome> probe_url(std::string target, uint64_t timeout_ms) {
  // The host part must be a probe host; the path and query after it go
  // into the request target, which the HTTP client refuses when it holds a
  // control character or a space.
  const std::string_view text = url_probe_text(target);
  // Without a path or query the search gives npos, which min turns into the text's length.
  // "h.example/a?b=1" splits into "h.example" and "/a?b=1".
  const size_t path = std::min(text.find_first_of("/?"), text.size());
  const std::optional<std::string> authority = net::probe_url_authority(text.substr(0, path));
  if (!authority) co_return net::UrlProbeOutcome{};
  std::string url = core::tls_enabled() ? "https://" : "http://";
  url.append(*authority).append(url_path_and_query(text.substr(path)));
  const auto started = Clock::now();
  auto request = cf::probe_http_client().get_status(std::move(url), {});
  auto answered = co_await rt::timeout(net::probe_duration(timeout_ms), std::move(request));
  // The outer result fails on a time-out, the inner one on a request error; the status may be read
  // only after both tests.
  if (!answered.ok() || !answered.value().ok()) co_return net::UrlProbeOutcome{};
  const unsigned status = *answered.value();
  const auto rtt_ms = static_cast<uint64_t>(net::elapsed_ms_at_least_1(started));
  if (status == 101 || status == 200) co_return net::UrlProbeOutcome{net::kUrlOnline, rtt_ms};
  if (status == 429) co_return net::UrlProbeOutcome{net::kUrlRateLimited429, rtt_ms};
  co_return net::UrlProbeOutcome{};
}

// A plain function that returns the chosen probe's task, so the host and the start values must be
// passed by value: its own locals are gone before the task ends.
rt::Task<net::UplinkProbeResult> probe_uplink(int32_t kind, std::string host, uint64_t timeout_ms) {
  const UplinkProbeStart start = start_uplink_probe(timeout_ms);
  switch (const net::ProbeKind probe_kind = net::probe_kind_of(kind)) {
    case net::ProbeKind::WorkerTcpV2:
    case net::ProbeKind::WorkerApiWs:
      return probe_worker(probe_kind, std::move(host), start);
    case net::ProbeKind::WarpHandshake:
      return probe_warp(std::move(host), start);
    case net::ProbeKind::AnycastDomains:
      // The anycast call stands after the switch, so that every path returns a task.
      break;
  }
  return probe_anycast(std::move(host), start);
}

rt::Task<std::vector<net::EndpointProbeResult>> probe_endpoints(std::string list, uint64_t timeout_ms) {
  // Uses the same initiation builder as the single WARP probe, so both send the same kind of
  // handshake.
  return net::probe_endpoint_list(std::move(list), timeout_ms, &awg::build_warp_probe_initiation);
}

}  // namespace zelpor::engine
