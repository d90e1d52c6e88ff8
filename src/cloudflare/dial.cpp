/*
 * Opens a WebSocket tunnel to a host under a dial budget. dial_cf_budgeted takes a generation
 * snapshot, waits for a permit, then runs cf_happy_eyeballs_dial against a watcher that ends when
 * the budget's generation changes. The inner dial resolves the host, moves the last winner to the
 * front and races the candidates; the result updates the remembered winner, and a DNS or
 * fallback-address failure also starts recovery. The snapshot is compared again at the end, so a
 * tunnel built under outdated generations is closed instead of returned.
 */
#include "cloudflare/dial.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cloudflare/host_class.h"
#include "cloudflare/resolve.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tuning.h"
#include "net/recovery.h"
#include "runtime/select.h"
#include "ws/handshake.h"
#include "ws/race.h"
#include "ws/send.h"

namespace zelpor::cf {
namespace {

using ws::ConnectionError;

ConnectionError budget_closed(net::DialBudgetError error) {
  return ConnectionError::other(
      fmt::format("Cloudflare dial budget closed: {}", net::dial_budget_error_text(error)));
}

// The caller's time-out (5 s when not positive); except on "/tcp" paths,
// at least the profile's connect time-out.
std::chrono::steady_clock::duration race_timeout(double timeout_secs, const std::string& path) {
  const double secs = timeout_secs > 0 ? timeout_secs : kDefaultDialTimeoutSecs;
  const auto requested =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
  // A request of 3 s stays 3 s here, while on other paths a profile time-out of 8 s would raise it
  // to 8.
  if (path.size() >= 4 && path.starts_with("/tcp")) return requested;
  return std::max<std::chrono::steady_clock::duration>(requested,
                                                       core::profile_connect_timeout(core::is_mobile()));
}

// The emptiness test matters because std::all_of is true for an empty range. One address outside
// the fallback set is enough for false.
bool only_fallback_addrs(const std::string& host, const std::vector<IpAddress>& addresses) {
  return !addresses.empty() && is_cloudflare_host(host) &&
         std::all_of(addresses.begin(), addresses.end(),
                     [](const IpAddress& a) { return is_cf_fallback_addr(a); });
}

std::vector<SocketAddress> build_candidates(const std::vector<IpAddress>& addresses) {
  const uint16_t port = core::tls_enabled() ? 443 : 80;
  std::vector<SocketAddress> candidates;
  candidates.reserve(addresses.size());
  for (const IpAddress& address : addresses) candidates.emplace_back(address, port);
  return candidates;
}

// IPv6 also needs equal flow info and scope id, since one link-local address under two scope ids
// means two different interfaces.
bool same_socket_address(const SocketAddress& a, const SocketAddress& b) {
  if (a != b) return false;
  if (!a.address().is_v6()) return true;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* b6 = reinterpret_cast<const sockaddr_in6*>(b.data());
  return a6->sin6_flowinfo == b6->sin6_flowinfo && a6->sin6_scope_id == b6->sin6_scope_id;
}

// The last winner goes first when it is still among the candidates.
void prioritize_sticky_winner(const std::string& host, std::vector<SocketAddress>& candidates,
                              bool fallback_ip) {
  const std::optional<SocketAddress> winner = sticky_winner(host);
  if (!winner) {
    core::log_debug(" CF Happy Eyeballs dial {} with {} dual-stack IPs (fallback_ip={})", host,
                    candidates.size(), fallback_ip ? "true" : "false");
    return;
  }
  const auto it = std::find_if(candidates.begin(), candidates.end(),
                               [&](const SocketAddress& c) { return same_socket_address(c, *winner); });
  if (it == candidates.end()) return;
  // Swaps two entries and leaves the others in place: [a, b, w, c] becomes [w, b, a, c].
  if (it != candidates.begin()) std::iter_swap(candidates.begin(), it);
  core::log_debug("CF Stateful address selection: prioritized sticky winner {} -> {} (pos 0)", host,
                  winner->address().to_string());
}

// Ends when the budget's generation is no longer `start_generation`.
rt::Task<void> watch_budget_generation(std::shared_ptr<net::DialBudget> budget, uint64_t start_generation) {
  for (;;) {
    // Obtained before the generation is read; in the other order, a change between the read and
    // the wait could be missed. A wake-up without a change of generation just goes round again.
    auto change = budget->notified();
    if (budget->generation() != start_generation) co_return;
    co_await std::move(change);
  }
}

}  // namespace

rt::Task<CfDialOutcome> cf_happy_eyeballs_dial(std::string host, std::string path, double timeout_secs,
                                               core::GenerationSnapshot snapshot) {
  // Must come before race_timeout, which chooses by path.
  if (path.empty()) path = std::string(ws::kRelayPath);
  const auto timeout = race_timeout(timeout_secs, path);
  const std::vector<IpAddress> addresses = co_await resolve_cf_domain(host);
  const bool fallback_ip = only_fallback_addrs(host, addresses);
  std::vector<SocketAddress> candidates = build_candidates(addresses);
  // The resolver hands back a plain list, so a failed lookup shows up here as an empty one. The
  // failure then carries no IP address.
  if (candidates.empty()) {
    (void)net::run_recovery(snapshot, host, net::RecoveryCause::DnsFailure);
    co_return rt::err(ConnectionError::other("dns_failed: no candidate addresses resolved"));
  }
  prioritize_sticky_winner(host, candidates, fallback_ip);

  auto race = co_await ws::connect_ws_candidates(timeout, host, path, std::move(candidates), std::nullopt);
  if (race.ok()) {
    ws::RaceWinner winner = std::move(race).value();
    std::string ip = winner.address.address().to_string();
    core::log_debug(" CF Happy Eyeballs connected {} -> {}", host, ip);
    remember_sticky_winner(snapshot, host, winner.address);
    co_return CfDialed{std::move(winner.stream), std::move(ip)};
  }
  // Any failed race drops the remembered winner, so the next dial does not put it first again.
  forget_sticky_winner(host);
  const auto& failed = race.error();
  // Copied out now because failed refers into race, whose error is moved away by the next return.
  std::string via = failed.address ? failed.address->address().to_string() : std::string();
  if (!fallback_ip) co_return rt::err(CfDialFailure(std::move(race).error(), std::move(via)));
  (void)net::run_recovery(snapshot, host, net::RecoveryCause::FallbackIpFailed);
  co_return rt::err(CfDialFailure(
      ConnectionError::other(fmt::format("fallback_ip_failed: {}", ws::uplink_error_reason(failed))),
      std::move(via)));
}

rt::Task<CfDialOutcome> dial_cf_budgeted(std::string host, std::string path, double timeout_secs,
                                         std::optional<rt::CancellationToken> cancel,
                                         net::DialFlowClass cls) {
  // Taken before waiting for the budget, so that a change during the wait is caught by the check
  // after the permit is granted.
  const core::GenerationSnapshot snapshot = core::snapshot_generations();
  const std::shared_ptr<net::DialBudget>& budget = net::dial_budget();
  auto acquired = co_await budget->acquire(cls, std::move(cancel));
  if (!acquired.ok()) co_return rt::err(budget_closed(acquired.error()));
  // Lives until the coroutine ends, so the slot also stays taken while an outdated tunnel is being
  // closed below.
  net::DialPermit permit = std::move(acquired).value();
  if (!core::check_generations(snapshot)) co_return rt::err(ConnectionError::canceled());

  // If the budget has already moved past the permit's generation, the watcher ends on its first
  // check.
  const uint64_t start_generation = permit.generation();
  auto raced =
      co_await rt::select(cf_happy_eyeballs_dial(std::move(host), std::move(path), timeout_secs, snapshot),
                          watch_budget_generation(budget, start_generation));
  // Index 0 means the dial finished first, with success or failure; otherwise the watcher did and
  // the dial's result is given up for an error.
  CfDialOutcome outcome = raced.index() == 0
                              ? std::move(std::get<0>(raced))
                              : CfDialOutcome(rt::err(ConnectionError::other(fmt::format(
                                    "network generation changed during dial ({})", start_generation))));
  // Applies to successes and failures alike: when the engine generations have changed, Canceled
  // replaces even the error built just above.
  if (core::check_generations(snapshot)) co_return outcome;
  if (outcome.ok()) co_await ws::ws_close_gracefully(std::move(outcome.value().stream));
  co_return rt::err(ConnectionError::canceled());
}

}  // namespace zelpor::cf
