/*
 * Gets one SOCKS5 session from its first client bytes to a running relay. run_socks5_uplink takes
 * a generation snapshot, fixes the route and asks the matching establish function for an Uplink,
 * which tries a parked socket before it dials. Cooldowns, the last good host, the hit counter and
 * the pool refill are updated after the first write has succeeded, so a tunnel that opens but
 * can't carry data isn't recorded as good. The two routes differ in what that first write holds,
 * and build_relay must be given the same route so that the remaining bytes are neither lost nor
 * sent twice.
 */
#include "socks5/uplink.h"

#include <algorithm>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"
#include "cloudflare/dial.h"
#include "cloudflare/uplink_race.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/generations.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/tuning.h"
#include "mtproto/crypto.h"
#include "net/supervisor.h"
#include "runtime/time.h"
#include "socks5/relay.h"
#include "socks5/telegram.h"
#include "socks5/warm_pool.h"
#include "ws/send.h"

namespace zelpor::socks5 {

namespace {

// Used by dial_worker_with_retry between its two attempts. With a first dial at its upper limit of
// 4.5 s, the budgets and the pause add up to 4.5 + 0.05 + 2.5 = 7.05 s.
constexpr auto kWorkerRetryPause = std::chrono::milliseconds(50);
constexpr double kWorkerRetryTimeoutSecs = 2.5;

const char* media_mark(bool media) { return media ? "m" : ""; }

// An uplink that has already carried the session's first message: the establish functions build
// one after that write succeeded. The host is kept for the relay and its summary line.
struct Uplink {
  ws::WsStreamPtr stream;
  std::string host;
};

// Errors other than a handshake rejection give a null pointer here and count as not rate limited.
bool is_rate_limited(const ws::ConnectionError& error) {
  const auto* rejected = error.as_handshake();
  return rejected && rejected->status_code == 429;
}

// Counted for a warm socket and for a fresh dial alike, once the first message is out.
void count_uplink_hit() { core::engine_counters().increment(core::kSocks5FastpathHits); }

// Writes the opening bytes and reports success. On failure the stream is left open, so the caller
// has to close it; `failure` may be null when the caller doesn't log the reason.
rt::Task<bool> send_first_message(const ws::WsStreamPtr& stream, std::span<const uint8_t> bytes,
                                  std::string* failure) {
  auto sent = co_await ws::ws_send(stream, bytes);
  if (sent) co_return true;
  if (failure) *failure = frontend::connection_error_debug(sent.error());
  co_return false;
}

// ---- Worker route -------------------------------------------------------------

rt::Task<std::optional<Uplink>> take_worker_warm_socket(const TelegramSession& s, const std::string& worker) {
  // The pool is keyed by the session's own DC here, whereas the anycast route looks it up by the
  // remapped DC.
  auto pool = warm_pool_entry(s.dc, s.is_media);
  auto stream = co_await take_warm_socket_for_host(pool, worker, warm_take_age_limit());
  if (!stream) co_return std::nullopt;
  // A parked socket can still fail on its first write. That isn't held against the Worker: the
  // socket is closed and nullopt sends the caller on to a fresh dial.
  if (!co_await send_first_message(stream, s.first_bytes, nullptr)) {
    co_await ws::ws_close_gracefully(stream);
    co_return std::nullopt;
  }
  core::log_debug("SOCKS5 DC{}{} acquired from warm pre-connect pool (0 ms)", s.dc, media_mark(s.is_media));
  count_uplink_hit();
  // Replaces the socket just taken, in the background, so the session doesn't wait for the refill.
  spawn_warm_top_up(worker, s.dc, s.is_media, s.shutdown);
  co_return Uplink{std::move(stream), worker};
}

// The first dial raced against the shutdown, then at most one retry;
// nullopt when the shutdown won the first dial.
rt::Task<std::optional<cf::CfDialOutcome>> dial_worker_with_retry(const TelegramSession& s,
                                                                  const std::string& worker,
                                                                  const std::string& path) {
  std::optional<rt::CancellationToken> cancel = s.shutdown;
  auto first = co_await rt::run_until_cancelled(
      s.shutdown,
      cf::dial_cf_budgeted(worker, path, worker_dial_timeout_secs(), cancel, net::DialFlowClass::UserFlow));
  if (!first) co_return std::nullopt;
  cf::CfDialOutcome outcome = std::move(*first);
  // The order matters, as error() is read after ok() has been ruled out. A 429 isn't retried,
  // because a second dial 50 ms later would add to the load the host has just refused; the caller
  // turns it into a cooldown instead.
  if (outcome.ok() || s.shutdown.is_cancelled() || is_rate_limited(outcome.error())) co_return outcome;
  core::log_debug("SOCKS5 custom worker {} initial dial failed; retrying once...", worker);
  co_await rt::sleep_for(kWorkerRetryPause);
  // The shutdown may have come during the pause. The first failure is then returned, not nullopt,
  // so the caller still logs it.
  if (s.shutdown.is_cancelled()) co_return outcome;
  auto retried = co_await cf::dial_cf_budgeted(worker, path, kWorkerRetryTimeoutSecs, cancel,
                                               net::DialFlowClass::UserFlow);
  co_return retried;
}

// Puts the Worker on cooldown for a 429 and for no other error, so a time-out or a broken
// connection leaves it open to the next session. establish_worker_uplink reads the cooldown under
// the same scope.
void note_worker_failure(const std::string& worker, const ws::ConnectionError& error) {
  if (const auto* rejected = error.as_handshake(); rejected && rejected->status_code == 429) {
    const cf::UpgradeRejection rejection = cf::upgrade_rejection_of(*rejected);
    cf::record_rate_limit(worker, cf::CooldownScope::Socks5, &rejection);
  }
  core::log_warn("SOCKS5 custom worker {} fail: {}", worker, ws::uplink_error_reason(error));
}

// Goes through cooldown, warm socket, dial, generation check and first write in that order, and
// gives nullopt at the first step that ends the attempt. There is no switch to the anycast route
// from here.
rt::Task<std::optional<Uplink>> establish_worker_uplink(const TelegramSession& s, const std::string& worker,
                                                        const core::GenerationSnapshot& snapshot) {
  const std::string path = cf::worker_path(s.dc_host, s.dc, s.is_media, cf::new_session_id(), s.dc_port);
  // Checked before the warm pool, so a cooling Worker gets no new session even when a socket to it
  // is parked.
  const auto cooling = cf::cooldown_remaining(worker, cf::CooldownScope::Socks5);
  if (cooling > rt::Clock::duration::zero()) {
    core::log_debug("SOCKS5 custom worker {} is cooling down ({:.0f}s)", worker,
                    std::chrono::duration<double>(cooling).count());
    co_return std::nullopt;
  }
  auto warm = co_await take_worker_warm_socket(s, worker);
  if (warm) co_return warm;

  core::log_debug("SOCKS5 custom worker {} attempt -> DC{}{} (dst={})", worker, s.dc, media_mark(s.is_media),
                  core::escape_log_text(s.dc_host));
  auto dialed = co_await dial_worker_with_retry(s, worker, path);
  // The shutdown won the race, which says nothing about the Worker, so no failure is noted.
  if (!dialed) co_return std::nullopt;
  if (!dialed->ok()) {
    note_worker_failure(worker, dialed->error());
    co_return std::nullopt;
  }
  cf::CfDialed ok = std::move(*dialed).value();
  // The dial can take seconds, and the network may change meanwhile. The snapshot dates from the
  // start of the session, so a socket opened under earlier conditions is closed before client
  // bytes go out on it.
  if (!core::check_generations(snapshot)) {
    core::log_debug_text("SOCKS5 dial completed but network generation changed; dropping stale socket");
    co_await ws::ws_close_gracefully(ok.stream);
    co_return std::nullopt;
  }
  std::string failure;
  // The Worker gets everything read from the client so far, init included and unchanged, which is
  // why build_relay leaves relay.initial alone on this route.
  if (!co_await send_first_message(ok.stream, s.first_bytes, &failure)) {
    co_await ws::ws_close_gracefully(ok.stream);
    core::log_warn("SOCKS5 custom worker first packet write failed: {}", failure);
    co_return std::nullopt;
  }
  if (ok.ip.empty())
    core::log_debug("SOCKS5 custom worker ok {}", worker);
  else
    core::log_debug("SOCKS5 custom worker ok {} via {}", worker, ok.ip);
  // Reached after the write as well as the dial, so an upgrade that succeeds but can't carry data
  // doesn't lift the cooldown.
  cf::clear_cooldown(worker, cf::CooldownScope::Socks5);
  cf::close_recovery_circuit(worker);
  core::last_good_upstream_host().set(worker);
  count_uplink_hit();
  spawn_warm_top_up(worker, s.dc, s.is_media, s.shutdown);
  co_return Uplink{std::move(ok.stream), worker};
}

// ---- anycast route --------------------------------------------------------------

rt::Task<std::optional<cf::RacedUplink>> take_or_race_anycast(const TelegramSession& s, int route_dc) {
  // The race, the pool and the later refill use the same remapped DC, so the refill goes to the
  // pool this take drew from.
  auto pool = warm_pool_entry(route_dc, s.is_media);
  if (auto warm = co_await take_warm_socket(pool, warm_take_age_limit())) {
    core::log_debug("SOCKS5 Vorandel warm pool ok {} (DC{}{}) (0 ms)", warm->second, route_dc,
                    media_mark(s.is_media));
    co_return cf::RacedUplink{std::move(warm->first), std::move(warm->second)};
  }
  core::log_debug("SOCKS5 Vorandel Anycast race attempt -> DC{}{}", route_dc, s.is_media ? " (media)" : "");
  auto raced = co_await cf::race_dc_endpoints(route_dc, s.is_media, cf::CooldownScope::Socks5, s.shutdown);
  if (!raced)
    core::log_warn("SOCKS5 Vorandel upstream unavailable for DC{}{}; suppressing unproxied TCP fallback",
                   route_dc, media_mark(s.is_media));
  co_return raced;
}

void note_anycast_success(const TelegramSession& s, const std::string& host, int route_dc) {
  spawn_warm_top_up(core::custom_worker(), route_dc, s.is_media, s.shutdown);
  cf::clear_cooldown(host, cf::CooldownScope::Socks5);
  cf::close_recovery_circuit(host);
  // The balancer is given the normalised domain, the form in which anycast_candidates compares its
  // entries. A host that normalises to nothing is left out of the ranking but still becomes the
  // last good host.
  const std::string domain = core::normalize_domain(host);
  if (!domain.empty()) {
    const uint64_t generation = core::network_profile_get();
    cf::domain_balancer().write(
        [&](cf::DomainBalancer& b) { b.record_success(generation, route_dc, s.is_media, domain); });
  }
  core::last_good_upstream_host().set(host);
  count_uplink_hit();
}

// Takes or races a socket, checks the generations as the Worker route does, then sends a rewritten
// init. Warm sockets pass through the generation check here too.
rt::Task<std::optional<Uplink>> establish_anycast_uplink(const TelegramSession& s,
                                                         const core::GenerationSnapshot& snapshot) {
  const int route_dc = core::dc_remap(s.dc);
  auto winner = co_await take_or_race_anycast(s, route_dc);
  if (!winner) co_return std::nullopt;
  if (!core::check_generations(snapshot)) {
    core::log_debug_text(
        "SOCKS5 Vorandel dial completed but network generation changed; dropping stale socket");
    co_await ws::ws_close_gracefully(winner->stream);
    co_return std::nullopt;
  }
  // The sign carries the media flag: DC 4 gives 4 for chat and -4 for media.
  const auto dc_field = static_cast<int16_t>(s.is_media ? -route_dc : route_dc);
  // Needs at least kInitSize bytes in first_bytes. Only the init is rewritten and sent here; what
  // the client sent after it waits in relay.initial.
  const auto init =
      mtproto::retarget_obfuscated2_header(std::span(s.first_bytes).first(mtproto::kInitSize), dc_field);
  std::string failure;
  if (!co_await send_first_message(winner->stream, init, &failure)) {
    co_await ws::ws_close_gracefully(winner->stream);
    core::log_warn("SOCKS5 Vorandel first 64-byte handshake write failed: {}", failure);
    co_return std::nullopt;
  }
  note_anycast_success(s, winner->host, route_dc);
  co_return Uplink{std::move(winner->stream), std::move(winner->host)};
}

// ---- relay and summary -----------------------------------------------------------

// The anycast form: the remainder after the init goes through the packet
// splitter, with the client-direction stream positioned after the init.
void prepare_anycast_form(Socks5Relay& relay, const TelegramSession& s) {
  std::span<const uint8_t> init(s.first_bytes.data(), mtproto::kInitSize);
  // The init supplies its own cipher parameters: bytes 8 to 39 are the key and bytes 40 to 55 the
  // initial counter block.
  mtproto::AesCtrStream decryptor(init.subspan<8, 32>(), init.subspan<40, 16>());
  std::array<uint8_t, mtproto::kInitSize> skip{};
  // The zeros are thrown away; running them through moves the key stream past the init, to where
  // the first byte of relay.initial was encrypted. Cloning after this step gives both streams that
  // position. Cloned earlier, the copy would decrypt from the wrong offset.
  decryptor.apply(skip);
  auto copy = decryptor.clone();
  relay.cutting.emplace(
      PacketCutting{std::move(decryptor), std::move(copy),
                    mtproto::PacketSplitter(s.transport.value_or(mtproto::TransportTag::Abridged))});
  relay.initial.assign(s.first_bytes.begin() + mtproto::kInitSize, s.first_bytes.end());
}

Socks5RelayPtr build_relay(const TelegramSession& s, Uplink& uplink, UplinkRoute route) {
  auto relay = std::make_shared<Socks5Relay>();
  relay->client = s.client;
  relay->uplink = uplink.stream;
  relay->uplink_host = uplink.host;
  relay->dc = s.dc;
  relay->is_media = s.is_media;
  // On the Worker route `cutting` and `initial` stay as constructed, since the first write already
  // took the bytes.
  if (route == UplinkRoute::Anycast) prepare_anycast_form(*relay, s);
  relay->token = s.shutdown.child_token();
  relay->tracker = frontend::ActivityTracker::create(uplink.stream);
  // Taken after the uplink is up, so the duration in the summary leaves out the dial and its
  // retry.
  relay->started = rt::Clock::now();
  return relay;
}

// Call it after the relay has ended, when the counters and the end reason are final. KB means 1024
// bytes and the average covers rx alone: 524288 bytes in 4 s print as 512.0 KB and 128.0 KB/s.
// Sessions of 0.05 s or less show 0.0, which avoids a division by nearly zero.
void log_session_summary(const Socks5Relay& relay) {
  const double secs = std::chrono::duration<double>(rt::Clock::now() - relay.started).count();
  const double rx_kb = static_cast<double>(relay.rx.load()) / 1024.0;
  const double tx_kb = static_cast<double>(relay.tx.load()) / 1024.0;
  core::log_line(
      "SOCKS5 session ended: DC{}{} (dst={}), dur={:.1f}s, rx={:.1f} KB, tx={:.1f} KB, avg={:.1f} KB/s, "
      "reason={}",
      relay.dc, relay.is_media ? " (media)" : "", relay.uplink_host, secs, rx_kb, tx_kb,
      secs > 0.05 ? rx_kb / secs : 0.0, core::escape_log_text(relay.end.text()));
}

}  // namespace

// A keep-alive of 10 s gives 4.5 s, or 4.0 s on mobile; one of 1 s gives 3.2 s or 3.0 s; 3.5 s
// passes through unchanged on both.
double worker_dial_timeout_secs() {
  const double keepalive = core::profile_keepalive_secs();
  return core::is_mobile() ? std::clamp(keepalive, 3.0, 4.0) : std::clamp(keepalive, 3.2, 4.5);
}

rt::Task<void> run_socks5_uplink(TelegramSession s) {
  // Taken before the settings are read and before the first wait, so a change at a later point of
  // the set-up shows up in check_generations.
  const core::GenerationSnapshot snapshot = core::snapshot_generations();
  const std::string worker = core::custom_worker();
  std::optional<Uplink> uplink;
  UplinkRoute route = choose_uplink_route(core::socks5_uplink_mode(), worker);
  // With the custom worker switched off neither route is tried, and the session ends in the branch
  // below as if the dial had failed.
  if (core::custom_worker_enabled()) {
    if (route == UplinkRoute::Worker)
      uplink = co_await establish_worker_uplink(s, worker, snapshot);
    else
      uplink = co_await establish_anycast_uplink(s, snapshot);
  }
  if (!uplink) {
    core::log_warn(
        "SOCKS5 Worker upstream unavailable for DC{}; suppressing direct unproxied TCP fallback to protect "
        "connection",
        s.dc);
    co_return;
  }
  core::engine_counters().increment(core::kConnectionsCfproxy);
  core::engine_counters().increment(core::kConnectionsWs);
  net::route_supervisor().record_app_result(true);

  auto relay = build_relay(s, *uplink, route);
  // Moved after build_relay, which still reads the session. From here the relay holds the seat; on
  // the early return above it goes with the session.
  relay->seat = std::move(s.seat);
  co_await poll_socks5_relay(relay);
  log_session_summary(*relay);
}

}  // namespace zelpor::socks5
