/*
 * Races staggered dials to several Cloudflare domains for one DC and returns the first tunnel that
 * opens. race_dc_endpoints picks the targets, spawns one task per target and waits on a channel
 * that delivers the first success or closes once the last sender is gone. A shared race token
 * stops the rest as soon as the race is decided. Before returning, it joins the tasks, closes
 * leftover tunnels and checks that the engine generations taken at the start still hold.
 */
#include "cloudflare/uplink_race.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "cloudflare/dial.h"
#include "cloudflare/domain_list.h"
#include "cloudflare/race_records.h"
#include "core/domain_key.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/tuning.h"
#include "net/node_independence.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "ws/send.h"

namespace zelpor::cf {

namespace {

constexpr double kAttemptMinTimeoutSecs = 5.0;
constexpr double kAttemptMaxTimeoutSecs = 8.0;

const char* media_mark(bool media) { return media ? "m" : ""; }

std::string_view scope_word(CooldownScope scope) { return cooldown_scope_text(scope); }

// The active domain list (the built-in one when it is empty); nullopt when
// the Worker route is switched off.
std::optional<std::vector<std::string>> race_domain_list() {
  std::vector<std::string> domains;
  // Copied out under the read lock, so the list stays stable while the race is planned.
  core::cf_proxy_state().read([&](const core::CfProxyState& s) { domains = s.domains; });
  if (!core::custom_worker_enabled()) return std::nullopt;
  if (domains.empty()) domains = builtin_domain_list();
  return domains;
}

bool cooling_down(const std::string& domain, CooldownScope scope) {
  return cooldown_remaining(domain, scope) > Clock::duration::zero();
}

double attempt_timeout_secs() {
  // The keepalive setting serves as the dial budget within these bounds: 3 s becomes 5 s, 6.5 s
  // stays, 30 s becomes 8 s.
  return std::clamp(core::profile_keepalive_secs(), kAttemptMinTimeoutSecs, kAttemptMaxTimeoutSecs);
}

// Empty or unparsable text gives nullopt, so a dial that failed before it had an address can still
// be reported for its domain.
std::optional<boost::asio::ip::address> address_of(const std::string& text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

// The kind is used only for logging the failure; whether the host cools down is decided separately
// by is_retryable_status.
RaceFailureKind race_failure_kind(const ws::ConnectionError& error) {
  if (const auto* io = error.as_io(); io && io->kind == rt::IoErrorKind::ConnectionReset)
    return RaceFailureKind::ConnectionReset;
  if (const auto* rejected = error.as_handshake(); rejected && rejected->status_code == 429)
    return RaceFailureKind::RateLimited;
  return RaceFailureKind::Other;
}

// A failed dial: the node and the balancer learn of it, a retryable status
// cools the host down, and the line is written at its severity.
void record_attempt_failure(const RaceAttemptParams& p, const std::string& address,
                            const ws::ConnectionError& error) {
  const std::string& host = p.target.host;
  const std::string domain = core::normalize_domain(host);
  // Skipped when the generations moved during the dial, so a failure on the old network is not
  // held against the node on the new one.
  core::engine_generations().run_guarded(p.generations,
                                         [&] { net::record_node_failure(domain, address_of(address)); });
  const uint64_t generation = core::network_profile_get();
  domain_balancer().write(
      [&](DomainBalancer& balancer) { balancer.record_failure(generation, p.remapped_dc, p.media, domain); });
  if (is_retryable_status(error)) record_rate_limit_guarded(p.generations, host, p.scope, error);
  const std::string reason = core::escape_log_text(ws::uplink_error_reason(error));
  const std::string message =
      address.empty()
          ? fmt::format("[{}] race fail {}: {}", scope_word(p.scope), host, reason)
          : fmt::format("[{}] race fail {} via {}: {}", scope_word(p.scope), host, address, reason);
  log_race_failure(message, race_failure_kind(error));
}

// The attempt's steps; abandoned at any wait once the race token fires.
rt::Task<std::optional<RacedUplink>> attempt_steps(const RaceAttemptParams& p) {
  if (p.delay > rt::Clock::duration::zero()) co_await rt::sleep_for(p.delay);
  // The token may have fired during the stagger; checking here avoids starting a dial nobody waits
  // for.
  if (p.race_token.is_cancelled()) co_return std::nullopt;
  std::optional<rt::CancellationToken> cancel = p.race_token;
  auto dialed = co_await dial_cf_budgeted(p.target.host, p.target.path, attempt_timeout_secs(), cancel,
                                          net::DialFlowClass::UserFlow);
  if (!dialed) {
    record_attempt_failure(p, dialed.error().ip, dialed.error());
    co_return std::nullopt;
  }
  CfDialed ok = std::move(dialed).value();
  // The upgrade can complete just as another attempt wins. Such a tunnel is open, so it gets a
  // proper close instead of being dropped.
  if (p.race_token.is_cancelled()) {
    core::log_debug("[{}] race runner-up late 101 gracefully closing for {}", scope_word(p.scope),
                    p.target.host);
    co_await ws::ws_close_gracefully(ok.stream);
    co_return std::nullopt;
  }
  if (ok.ip.empty())
    core::log_debug("[{}] race ok {}", scope_word(p.scope), p.target.host);
  else
    core::log_debug("[{}] race ok {} via {}", scope_word(p.scope), p.target.host, ok.ip);
  co_return RacedUplink{std::move(ok.stream), p.target.host};
}

// Closes every tunnel still queued on the channel, one after the other.
rt::Task<void> close_queued_runner_ups(rt::BoundedChannel<RacedUplink>& channel, CooldownScope scope) {
  // try_recv does not wait, so the loop ends at the first empty read. Run it after the attempts
  // were joined, or a late sender could queue a tunnel behind it.
  for (;;) {
    auto queued = channel.try_recv();
    if (!queued) co_return;
    core::log_debug("[{}] closing runner-up connection to {}", scope_word(scope), queued->host);
    co_await ws::ws_close_gracefully(std::move(queued->stream));
  }
}

// Aborts every attempt task and waits for each, in target order, for a
// bounded time; a task that outlives the wait ends by itself.
rt::Task<void> abort_and_join(std::vector<rt::JoinHandle<void>>& tasks) {
  // All tasks are aborted before the first wait, so they wind down side by side. The limit applies
  // to each join, not to the group: with four stuck tasks the wait can reach four times
  // kAttemptJoinLimit.
  for (const auto& task : tasks) task.abort();
  for (const auto& task : tasks) {
    auto joined = task.join();
    (void)co_await rt::timeout(kAttemptJoinLimit, std::move(joined));
  }
}

}  // namespace

// Chooses whom to race, best first, up to kMaxRaceTargets. Path-diverse domains come before the
// rest of the ranking, and domains cooling down for the scope are left out. With ranking [a, c, b,
// d], diverse [a, b] and b cooling down, the targets are a, c, d if the limit allows. An empty
// result means no race, either because the Worker route is off or because no candidate is
// available.
std::vector<UplinkTarget> race_targets(int dc, bool media, CooldownScope scope) {
  const auto domains = race_domain_list();
  if (!domains) return {};
  const int remapped = core::dc_remap(dc);
  auto ranked = domain_balancer().read(
      [&](const DomainBalancer& balancer) { return balancer.ranked_domains(remapped, media); });
  // A balancer without a ranking falls back to the list in its configured order.
  if (ranked.empty()) ranked = *domains;
  const auto diverse = net::path_fingerprint_for(ranked, kPathDiverseDomains);

  std::vector<UplinkTarget> targets;
  for (const auto& domain : diverse) {
    if (targets.size() >= kMaxRaceTargets) break;
    if (!cooling_down(domain, scope)) targets.push_back(anycast_target(remapped, domain));
  }
  // Fills the remaining places in rank order. Diverse domains are skipped even if the first pass
  // left them out, since that was for a cooldown.
  for (const auto& domain : ranked) {
    if (targets.size() >= kMaxRaceTargets) break;
    if (std::find(diverse.begin(), diverse.end(), domain) != diverse.end()) continue;
    if (!cooling_down(domain, scope)) targets.push_back(anycast_target(remapped, domain));
  }
  if (targets.empty())
    core::log_warn("[{}] CF fallback DC{}{}: all Anycast CDN domains unreachable", scope_word(scope), dc,
                   media_mark(media));
  return targets;
}

rt::Clock::duration race_start_delay(size_t index, bool mobile) noexcept {
  // Index 0 starts at once, index 3 after three staggers; the earlier, better-ranked targets get
  // that head start.
  return (mobile ? kMobileRaceStagger : kRaceStagger) * static_cast<int64_t>(index);
}

// ---- the success channel's senders ------------------------------------------------

struct RaceSender::Shared {
  explicit Shared(rt::BoundedChannel<RacedUplink> c) : channel(std::move(c)) {}
  rt::BoundedChannel<RacedUplink> channel;
  // Counts the living senders of the channel; the last one to go closes it.
  std::atomic<size_t> live{0};
};

RaceSender::RaceSender(rt::BoundedChannel<RacedUplink> channel)
    : shared_(std::make_shared<Shared>(std::move(channel))) {
  // Counts the sender under construction; each copy adds one more.
  shared_->live.store(1);
}

RaceSender::RaceSender(const RaceSender& other) : shared_(other.shared_) { shared_->live.fetch_add(1); }

RaceSender::~RaceSender() {
  // fetch_sub returns the old value, so 1 means this was the last sender. Closing wakes the
  // waiting race when all attempts ended without a tunnel.
  if (shared_->live.fetch_sub(1) == 1) shared_->channel.close();
}

rt::Task<bool> RaceSender::send(RacedUplink uplink) const {
  auto channel = shared_->channel;
  const bool sent = co_await channel.send(std::move(uplink));
  co_return sent;
}

// ---- attempts -----------------------------------------------------------------------

rt::Task<RaceAttemptResult> race_attempt(const RaceAttemptParams& params) {
  auto steps = attempt_steps(params);
  auto finished = co_await rt::run_until_cancelled(params.race_token, std::move(steps));
  RaceAttemptResult result;
  // An empty outer optional means the token fired; an empty inner one means the steps ended
  // without a tunnel, as after a failed dial. The result keeps the two apart.
  if (!finished) {
    result.cancelled = true;
    co_return result;
  }
  result.uplink = std::move(*finished);
  co_return result;
}

// Takes the parameters by value because race_attempt and its steps hold references to them across
// their waits. Its copy of the sender also keeps the channel open until this task is finished.
rt::Task<void> race_attempt_task(RaceAttemptParams params) {
  auto result = co_await race_attempt(params);
  if (result.cancelled || !result.uplink) co_return;
  // The token can fire between the end of the steps and this point; the tunnel is then closed here
  // rather than queued for a decided race.
  if (params.race_token.is_cancelled()) {
    co_await ws::ws_close_gracefully(std::move(result.uplink->stream));
    co_return;
  }
  co_await params.sender.send(std::move(*result.uplink));
}

// ---- the race -----------------------------------------------------------------------

rt::Task<std::optional<RacedUplink>> race_dc_endpoints(int dc, bool media, CooldownScope scope,
                                                       rt::CancellationToken shutdown) {
  // Taken before the targets are chosen, so a change at any later point makes the result stale.
  const core::GenerationSnapshot generations = core::snapshot_generations();
  const auto targets = race_targets(dc, media, scope);
  if (targets.empty()) co_return std::nullopt;
  const int remapped = core::dc_remap(dc);
  core::log_debug("[{}] Happy Eyeballs Race: {} targets for DC{}{}", scope_word(scope), targets.size(), dc,
                  media_mark(media));

  // One place per target: each attempt sends at most once, so a send never has to wait for room.
  rt::BoundedChannel<RacedUplink> channel(targets.size());
  // A child token: a shutdown stops the race, while deciding the race leaves the caller's token
  // alone.
  const rt::CancellationToken race_token = shutdown.child_token();
  // A race dropped by its caller before it decides stops its attempts too.
  struct CancelOnExit {
    rt::CancellationToken token;
    ~CancelOnExit() { token.cancel(); }
  } const stop_attempts{race_token};
  std::vector<rt::JoinHandle<void>> tasks;
  {
    // Held while the tasks are spawned, so an attempt that ends early cannot bring the count to
    // zero. It must go at the end of this block; otherwise the channel would stay open after all
    // attempts failed and the receive below would not end.
    RaceSender own_sender(channel);
    const bool mobile = core::is_mobile();
    for (size_t i = 0; i < targets.size(); ++i) {
      RaceAttemptParams params{
          targets[i], race_start_delay(i, mobile), race_token, own_sender, scope, remapped, media,
          generations};
      auto attempt = race_attempt_task(std::move(params));
      tasks.push_back(rt::spawn(core::engine_executor(), std::move(attempt)));
    }
  }

  std::optional<RacedUplink> winner;
  auto parent_cancelled = shutdown.cancelled();
  auto first_event = channel.recv();
  // Index 0 is the caller's shutdown, index 1 the channel: a tunnel, or empty when it closed
  // without one.
  auto event = co_await rt::select(std::move(parent_cancelled), std::move(first_event));
  if (event.index() == 0) {
    core::log_debug("[{}] connection race cancelled by parent", scope_word(scope));
    race_token.cancel();
  } else {
    auto delivered = std::move(std::get<1>(event));
    // Cancelled before the bookkeeping, so the other attempts stop while the winner is recorded.
    race_token.cancel();
    if (delivered) {
      // The winner counts only if its success could be recorded under the starting generations;
      // otherwise the tunnel is closed and the race ends without one.
      const bool recorded = core::check_generations(generations) &&
                            record_race_success_guarded(generations, delivered->host, scope,
                                                        delivered->stream, remapped, media);
      if (recorded) {
        core::log_line("[{}] endpoint selected: {}", scope_word(scope), delivered->host);
        winner = std::move(delivered);
      } else {
        co_await ws::ws_close_gracefully(std::move(delivered->stream));
      }
    }
  }

  // Joined before the queue is drained, because an attempt may still be sending when the race is
  // decided.
  co_await abort_and_join(tasks);
  co_await close_queued_runner_ups(channel, scope);
  // Joining and closing take time, so the generations are checked once more; a winner from before
  // a change is closed rather than returned.
  if (!core::check_generations(generations)) {
    if (winner) co_await ws::ws_close_gracefully(std::move(winner->stream));
    co_return std::nullopt;
  }
  co_return winner;
}

}  // namespace zelpor::cf
