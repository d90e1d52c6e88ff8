#include "mtproto/proxy.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "cloudflare/cooldowns.h"
#include "cloudflare/dial.h"
#include "cloudflare/uplink_race.h"
#include "core/settings.h"
#include "core/counters.h"
#include "core/domain_key.h"
#include "core/log.h"
#include "core/network_profile.h"
#include "core/state.h"
#include "core/text.h"
#include "core/tuning.h"
#include "frontend/activity.h"
#include "frontend/dc_tables.h"
#include "frontend/relay.h"
#include "mtproto/crypto.h"
#include "mtproto/faketls.h"
#include "mtproto/relay.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "ws/send.h"
#include "ws/socket_tuning.h"

namespace zelpor::mtproto {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const char* media_mark(bool media) { return media ? "m" : ""; }

std::string peer_label_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  if (endpoint.address().is_v6())
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::vector<uint8_t> secret_bytes() {
  const std::string text = core::mtproto_secret().read([](const std::string& s) { return s; });
  auto bytes = core::decode_hex(text);
  if (!bytes) return {};
  return std::move(bytes).value();
}

rt::Task<rt::Status<rt::IoError>> read_exact(tcp::socket& socket, std::span<uint8_t> out) {
  auto outcome_ec = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()),
                                              asio::as_tuple(asio::use_awaitable));
  auto& [ec, n] = outcome_ec;
  (void)n;
  if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  co_return rt::ok_status;
}

// Takes what the client has sent already, without waiting: the number of
// bytes put at the start of `out`. None when nothing is there yet, or when
// the socket has an end or an error to report, which a read then meets.
std::size_t take_ready_bytes(tcp::socket& socket, std::span<uint8_t> out) noexcept {
  const ssize_t n = ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Exactly out.size() bytes within the opening limit, racing the shutdown.
// Bytes the client has sent already are taken at once: only a read that
// has to wait arms the limit.
rt::Task<bool> read_exact_timeout(tcp::socket& socket, std::span<uint8_t> out,
                                  rt::CancellationToken shutdown) {
  if (shutdown.is_cancelled()) co_return false;
  const std::size_t ready = take_ready_bytes(socket, out);
  if (ready == out.size()) co_return true;
  auto exact = read_exact(socket, out.subspan(ready));
  auto read = co_await rt::with_deadline_or_cancel(kOpeningReadLimit, std::move(shutdown), std::move(exact));
  co_return read&&* read;
}

bool is_faketls_opening(std::span<const uint8_t, 5> first) {
  return core::tls_enabled() && first[0] == 0x16 && first[1] == 0x03 && first[2] >= 0x01 && first[2] <= 0x04;
}

// The handshake, then the init from application-data records; false (and
// the bad-connection count) on any failure.
rt::Task<bool> collect_faketls_init(tcp::socket& client, std::span<const uint8_t, 5> first,
                                    std::span<const uint8_t> secret, const std::string& peer,
                                    InitPacket& init, std::vector<uint8_t>& pending) {
  core::log_debug("{}: FakeTLS handshake detected (0x16 0x03 0x01/0x03)", peer);
  auto handshake_step = faketls_server_handshake(client, first, secret);
  auto handshake = co_await rt::timeout(kOpeningReadLimit, std::move(handshake_step));
  std::optional<rt::IoError> failure;
  if (!handshake.ok()) {
    failure = rt::IoError::with_text(rt::IoErrorKind::TimedOut, "FakeTLS handshake timeout");
  } else if (!handshake.value()) {
    failure = handshake.value().error();
  }
  if (failure) {
    core::log_debug("{}: FakeTLS handshake failed: {}", peer, failure->to_string());
    core::engine_counters().increment(core::kConnectionsBad);
    co_return false;
  }
  std::vector<uint8_t> collected;
  std::vector<uint8_t> record(kMaxTlsReadPayload);
  while (collected.size() < kInitSize) {
    auto next_record = read_faketls_record(client, record);
    auto payload = co_await rt::timeout(kOpeningReadLimit, std::move(next_record));
    if (!payload.ok() || !payload.value() || payload.value()->empty()) {
      core::engine_counters().increment(core::kConnectionsBad);
      co_return false;
    }
    auto bytes = *payload.value();
    collected.insert(collected.end(), bytes.begin(), bytes.end());
  }
  std::copy_n(collected.begin(), kInitSize, init.begin());
  pending.assign(collected.begin() + kInitSize, collected.end());
  co_return true;
}

// Reads and drops whatever the client still sends, until its end.
// True at a clean end.
rt::Task<bool> discard_until_end(tcp::socket& client) {
  std::array<uint8_t, 512> sink{};
  for (;;) {
    auto outcome_ec =
        co_await client.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    auto& [ec, n] = outcome_ec;
    if (ec || n == 0) co_return ec == asio::error::eof;
  }
}

// Writes the 404 straight to the socket, looping on partial writes. The
// request's unread rest would make the close a reset that can destroy the
// answer before the client reads it, so the sending side is shut first and
// the rest is read away for a short while.
rt::Task<void> answer_http_probe(tcp::socket& client, const rt::CancellationToken& shutdown) {
  core::engine_counters().increment(core::kHttpRejects);
  std::string_view rest = kHttpNotFoundAnswer;
  while (!rest.empty()) {
    auto outcome_ec = co_await client.async_write_some(asio::buffer(rest.data(), rest.size()),
                                                       asio::as_tuple(asio::use_awaitable));
    auto& [ec, n] = outcome_ec;
    if (ec || n == 0) co_return;
    rest.remove_prefix(n);
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  auto drain = discard_until_end(client);
  [[maybe_unused]] auto drained =
      co_await rt::with_deadline_or_cancel(kHttpAnswerLinger, shutdown, std::move(drain));
}

struct ChosenUplink {
  ReadyUplink uplink;
  UplinkKind kind;
};

// A parked socket of the session's pool, if it has one for the target.
rt::Task<std::optional<ReadyUplink>> take_from_pool(const WsPoolPtr& pool, const frontend::DcTarget& target) {
  if (!pool) co_return std::nullopt;
  auto pooled = co_await take_pooled_socket(pool, target.dc, target.media);
  if (!pooled) co_return std::nullopt;
  co_return ReadyUplink{std::move(pooled->conn), std::move(pooled->host)};
}

rt::Task<std::optional<ChosenUplink>> choose_worker_uplink(const std::string& worker,
                                                           const frontend::DcTarget& target, int remapped_dc,
                                                           const WsPoolPtr& pool,
                                                           rt::CancellationToken shutdown) {
  const auto cooling = cf::cooldown_remaining(worker, cf::CooldownScope::Mtproto);
  if (cooling > std::chrono::steady_clock::duration::zero()) {
    core::log_debug("MTProto Worker {} is cooling down ({:.0f}s)", worker,
                    std::chrono::duration<double>(cooling).count());
    co_return std::nullopt;
  }
  if (auto pooled = co_await take_from_pool(pool, target)) {
    core::log_line(" DC{}{} acquired from WsPool Worker socket pool (0 ms): {}", target.dc,
                   media_mark(target.media), pooled->label);
    co_return ChosenUplink{std::move(*pooled), UplinkKind::Worker};
  }
  cf::UplinkTarget dial_target = worker_target(worker, remapped_dc, target.media);
  core::log_debug("MTProto Worker attempt {} -> DC{}{} (dst={})", worker, remapped_dc,
                  media_mark(target.media), frontend::worker_dc_address(remapped_dc));
  auto dialed = co_await cf::dial_or_shutdown(std::move(shutdown), std::move(dial_target.host),
                                              std::move(dial_target.path), worker_dial_timeout_secs(),
                                              net::DialFlowClass::UserFlow);
  if (!dialed) co_return std::nullopt;
  if (!*dialed) {
    const auto& error = dialed->error();
    if (const auto* rejected = error.as_handshake(); rejected && rejected->status_code == 429) {
      const cf::UpgradeRejection rejection = cf::upgrade_rejection_of(*rejected);
      cf::record_rate_limit(worker, cf::CooldownScope::Mtproto, &rejection);
    }
    core::log_warn("MTProto Worker fail {}: {}, Vorandel Anycast SDN is disabled in worker mode", worker,
                   ws::uplink_error_reason(error));
    co_return std::nullopt;
  }
  auto& ok = dialed->value();
  if (ok.ip.empty())
    core::log_debug("MTProto Worker ok {}", worker);
  else
    core::log_debug("MTProto Worker ok {} via {}", worker, ok.ip);
  cf::clear_cooldown(worker, cf::CooldownScope::Mtproto);
  co_return ChosenUplink{ReadyUplink{std::move(ok.stream), worker}, UplinkKind::Worker};
}

rt::Task<std::optional<ChosenUplink>> choose_cdn_uplink(const frontend::DcTarget& target,
                                                        const WsPoolPtr& pool,
                                                        rt::CancellationToken shutdown) {
  if (auto pooled = co_await take_from_pool(pool, target)) {
    core::log_line(" DC{}{} acquired from WsPool socket pool (0 ms): {}", target.dc, media_mark(target.media),
                   pooled->label);
    co_return ChosenUplink{std::move(*pooled), UplinkKind::Cdn};
  }
  auto raced = co_await cf::race_dc_endpoints(target.dc, target.media, cf::CooldownScope::Mtproto,
                                              std::move(shutdown));
  if (!raced) co_return std::nullopt;
  if (pool) ensure_ws_standby(pool, target.dc, target.media, ws_pool_entry(*pool, target.dc, target.media));
  co_return ChosenUplink{ReadyUplink{std::move(raced->stream), std::move(raced->host)}, UplinkKind::Cdn};
}

// The 64 init bytes, from plain bytes or from FakeTLS records; false when
// the session is to end silently (counters already updated).
struct Opening {
  InitPacket init{};
  bool faketls = false;
  std::vector<uint8_t> pending;
};

rt::Task<bool> read_opening(tcp::socket& client, std::span<const uint8_t> secret, const std::string& peer,
                            const rt::CancellationToken& shutdown, Opening& opening) {
  std::array<uint8_t, 5> first{};
  const bool got_first = co_await read_exact_timeout(client, first, shutdown);
  if (!got_first) co_return false;
  opening.faketls = is_faketls_opening(first);
  if (opening.faketls) {
    const bool collected =
        co_await collect_faketls_init(client, first, secret, peer, opening.init, opening.pending);
    co_return collected;
  }
  std::copy(first.begin(), first.end(), opening.init.begin());
  const bool got_rest =
      co_await read_exact_timeout(client, std::span<uint8_t>(opening.init).subspan(5), shutdown);
  co_return got_rest;
}

// The Worker host to dial (trimmed, empty for the CDN route), read together
// with the enabled flag; nullopt when the Worker route is switched off.
std::optional<std::string> worker_host_if_enabled() {
  std::string worker;
  bool enabled = false;
  core::cf_proxy_state().read([&](const core::CfProxyState& s) {
    worker = s.custom_worker;
    enabled = core::custom_worker_enabled();
  });
  if (!enabled) return std::nullopt;
  return std::string(core::trim_white_space(worker));
}

rt::Task<std::optional<ChosenUplink>> choose_uplink(const std::string& worker,
                                                    const frontend::DcTarget& target, int remapped_dc,
                                                    const WsPoolPtr& pool, rt::CancellationToken shutdown) {
  if (worker.empty()) {
    auto cdn = co_await choose_cdn_uplink(target, pool, std::move(shutdown));
    co_return cdn;
  }
  auto dialed = co_await choose_worker_uplink(worker, target, remapped_dc, pool, std::move(shutdown));
  co_return dialed;
}

// The relay's word that an uplink of the target delivered data.
std::function<void(const frontend::DcTarget&)> demand_bump_of(const WsPoolPtr& pool) {
  if (!pool) return {};
  return [pool](const frontend::DcTarget& target) { bump_ws_demand(*pool, target.dc, target.media); };
}

// What a session knows once the client's init is accepted: all that the
// choice of its uplink and its relay need.
struct AcceptedInit {
  std::shared_ptr<tcp::socket> client;
  std::shared_ptr<WsPool> pool;
  rt::CancellationToken shutdown;
  std::string worker;  // the Worker host; empty for the CDN route
  frontend::DcTarget target;
  int remapped = 0;
  Opening opening;
  ClientStreams streams;
  UpstreamInit upstream;
  PacketSplitter splitter;
  // The claim on the standby tunnel whose loop the session moves to, held
  // until its take is over.
  StandbyClaim claim;
  // The session's seat on the loop its relay runs on (the relay's from then).
  rt::LoopSeat seat;
};

// The session up to its uplink's choice: the opening and the init's check;
// null when the session ends there. Its frame goes once the init is
// accepted.
rt::Task<std::unique_ptr<AcceptedInit>> accept_init(std::shared_ptr<tcp::socket> client,
                                                    std::shared_ptr<WsPool> pool,
                                                    rt::CancellationToken shutdown) {
  const std::string peer = peer_label_of(*client);
  ws::apply_client_socket_options(*client);
  const auto secret = secret_bytes();

  Opening opening;
  const bool opened = co_await read_opening(*client, secret, peer, shutdown, opening);
  if (!opened) co_return nullptr;

  if (is_http_request(opening.init)) {
    co_await answer_http_probe(*client, shutdown);
    co_return nullptr;
  }

  // Obfuscated2 check and the DC.
  auto streams = parse_client_init(opening.init, secret);
  if (!streams) {
    core::engine_counters().increment(core::kConnectionsBad);
    co_return nullptr;
  }
  const int dc = std::abs(static_cast<int>(streams->dc_field));
  const bool media = streams->dc_field < 0;
  const int remapped = core::dc_remap(dc);
  const frontend::DcTarget target{dc, media};
  // Standby tunnels and demand only for the data centres the tables know;
  // any other DC number is relayed without the pool.
  if (!frontend::is_known_dc(dc)) pool = nullptr;
  if (pool) record_ws_demand(*pool, dc, media);
  auto upstream =
      generate_upstream_init(streams->transport, static_cast<int16_t>(media ? -remapped : remapped));
  PacketSplitter splitter(streams->transport);

  // Uplink choice.
  if (!core::custom_worker_enabled()) co_return nullptr;
  if (pool) record_ws_demand(*pool, dc, media);
  auto worker = worker_host_if_enabled();
  if (!worker) co_return nullptr;
  co_return std::make_unique<AcceptedInit>(AcceptedInit{
      .client = std::move(client),
      .pool = std::move(pool),
      .shutdown = std::move(shutdown),
      .worker = std::move(*worker),
      .target = target,
      .remapped = remapped,
      .opening = std::move(opening),
      .streams = std::move(*streams),
      .upstream = std::move(upstream),
      .splitter = std::move(splitter),
      .claim = {},
      .seat = {},
  });
}

// The uplink's choice and the init sent on it; null when the session ends
// there. Its frame goes once the relay starts.
rt::Task<std::unique_ptr<RelayInputs>> open_relay(std::unique_ptr<AcceptedInit> session) {
  const frontend::DcTarget target = session->target;
  const auto& pool = session->pool;
  auto chosen = co_await choose_uplink(session->worker, target, session->remapped, pool, session->shutdown);
  session->claim.reset();
  if (!chosen) co_return nullptr;
  // The relay runs on the loop that serves its uplink's socket, which is
  // not the session's own when the take found a tunnel parked meanwhile.
  const auto served = chosen->uplink.stream->transport().socket_executor();
  if (served && !rt::same_context(*served, co_await rt::current_executor()))
    session->seat = rt::seat_session_on(rt::without_strand(*served));

  // Start of relaying.
  core::engine_counters().increment(core::kConnectionsCfproxy);
  core::log_line(" DC{}{} connected via {}: {}", target.dc, media_mark(target.media),
                 chosen->kind == UplinkKind::Worker ? "Worker WSS" : "CDN", chosen->uplink.label);
  auto uplink = chosen->uplink.stream;
  auto sent = co_await ws::ws_send(uplink, session->upstream.init);
  if (!sent) {
    co_await ws::ws_close_gracefully(uplink);
    co_return nullptr;
  }
  co_return std::make_unique<RelayInputs>(RelayInputs{
      .client = session->client,
      .faketls = session->opening.faketls,
      .pending = std::move(session->opening.pending),
      .client_decryptor = std::move(session->streams.decryptor),
      .client_encryptor = std::move(session->streams.encryptor),
      .uplink_encryptor = std::move(session->upstream.encryptor),
      .uplink_decryptor = std::move(session->upstream.decryptor),
      .splitter = std::move(session->splitter),
      .uplink = uplink,
      .kind = chosen->kind,
      .label = chosen->uplink.label,
      .target = target,
      .bump_demand = demand_bump_of(pool),
      .shutdown = session->shutdown,
      .seat = std::move(session->seat),
      .heartbeat_clock = {},
  });
}

// The uplink's choice, then the relay until its end; the session counts
// as an active connection for as long as `active` lives.
rt::Task<void> relay_session(std::unique_ptr<AcceptedInit> session,
                             std::unique_ptr<frontend::ActiveConnection> active) {
  auto inputs = co_await open_relay(std::move(session));
  if (!inputs) co_return;
  auto relay = poll_mtproto_relay(std::move(inputs));
  co_await std::move(relay);
}

// The loop the uplink's choice and the relay run on, where the session
// takes its seat: the one that serves the standby tunnel the take is about
// to hand over (the take's wait for the tunnel's watch and the relay then
// cross no loops), or without one the loop that seats the fewest sessions,
// so that relays spread evenly over the loops.
rt::Executor relay_loop(AcceptedInit& session, const rt::Executor& current) {
  std::optional<rt::Executor> loop;
  if (session.pool)
    loop = standby_tunnel_loop(*session.pool, session.target.dc, session.target.media, session.claim);
  if (!loop) {
    auto place = rt::seat_new_session(current);
    session.seat = std::move(place.seat);
    return place.loop;
  }
  session.seat = rt::seat_session_on(*loop);
  return *loop;
}

rt::Task<void> handle_mtproto_client(std::shared_ptr<tcp::socket> client, std::shared_ptr<WsPool> pool,
                                     rt::CancellationToken shutdown, rt::TaskSetSpawner sessions) {
  auto active = std::make_unique<frontend::ActiveConnection>();
  auto session = co_await accept_init(client, std::move(pool), std::move(shutdown));
  if (!session) co_return;
  const rt::Executor current = co_await rt::current_executor();
  const rt::Executor loop = relay_loop(*session, current);
  if (rt::same_context(loop, current)) {
    co_await relay_session(std::move(session), std::move(active));
    co_return;
  }
  // The rest of the session is a new task of the session's set on that
  // loop, and this one ends: nothing of it waits while the relay runs. The
  // client socket moves with the session; nothing waits on it now.
  const rt::Executor strand = frontend::client_strand_on(*client, loop, current);
  sessions.spawn_on(strand, relay_session(std::move(session), std::move(active)));
}

}  // namespace

rt::Task<void> mtproto_session_task(tcp::socket client, std::shared_ptr<WsPool> pool,
                                    rt::CancellationToken shutdown, rt::TaskSetSpawner sessions) {
  return handle_mtproto_client(std::make_shared<tcp::socket>(std::move(client)), std::move(pool),
                               std::move(shutdown), std::move(sessions));
}

}  // namespace zelpor::mtproto
