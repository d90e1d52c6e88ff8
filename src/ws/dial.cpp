/*
 * Takes one candidate address through a TCP connect, an optional TLS handshake and a WebSocket
 * upgrade, then sends the stream or the error to the race's channels. Each stage draws its
 * time-out from what is left of the dial's budget and is raced against the cancel token. Stage
 * failures go to the network reports and start a recovery, while a cancelled stage returns without
 * blaming the address. On mobile networks a process-wide count of slots can also limit how many
 * TCP connects run at once.
 */
#include "ws/dial.h"

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "core/tls_stats.h"
#include "core/tuning.h"
#include "runtime/select.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "ws/client_hello_split.h"
#include "ws/network_reports.h"
#include "ws/handshake.h"
#include "ws/send.h"
#include "ws/socket_tuning.h"
#include "ws/tls_profiles.h"
#include "ws/tls_transport.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using DialResult = rt::Result<WsStreamPtr, ConnectionError>;
using TransportResult = rt::Result<std::unique_ptr<Transport>, ConnectionError>;

struct ConnectLimiter {
  std::atomic<std::size_t> held{0};
  rt::Notify released;
};

// Outside the engine's state: it counts the TCP connects in flight, which
// give their slot back to this very limiter whenever they end.
ConnectLimiter& connect_limiter() {
  // Never deleted, so a connect that ends while the process is shutting down still finds a valid
  // limiter.
  static auto* limiter = new ConnectLimiter();
  return *limiter;
}

// A connect slot held by one dial, given back once its TCP connect is over
// (or when the dial ends any other way).
class ConnectSlot {
 public:
  ConnectSlot() = default;
  ConnectSlot(const ConnectSlot&) = delete;
  ConnectSlot& operator=(const ConnectSlot&) = delete;
  ~ConnectSlot() { release(); }
  // Only notes that acquire_connect_slot has already raised the count. Calling it without that
  // would make the later release give away another dial's slot.
  void hold() noexcept { held_ = true; }
  void release() noexcept {
    // The exchange makes a second release do nothing: establish gives the slot back after the TCP
    // step, and the destructor then finds it no longer held.
    if (std::exchange(held_, false)) release_connect_slot();
  }

 private:
  bool held_ = false;
};

// The early data an upgrade took from the race's slot; given back unless the
// upgrade succeeded, however the dial ends.
class EarlyDataLoan {
 public:
  // A dial without a slot carries no early data, and giving back then does nothing.
  explicit EarlyDataLoan(std::shared_ptr<EarlyDataSlot> slot) : slot_(std::move(slot)) {
    if (slot_) data_ = slot_->take();
  }
  EarlyDataLoan(const EarlyDataLoan&) = delete;
  EarlyDataLoan& operator=(const EarlyDataLoan&) = delete;
  ~EarlyDataLoan() { give_back(); }
  const std::optional<std::vector<uint8_t>>& data() const noexcept { return data_; }
  // With the data dropped, the destructor has nothing to put back.
  void consumed() noexcept { data_.reset(); }
  void give_back() {
    if (slot_ && data_) slot_->put_back(std::exchange(data_, std::nullopt));
  }

 private:
  std::shared_ptr<EarlyDataSlot> slot_;
  std::optional<std::vector<uint8_t>> data_;
};

Clock::duration remaining_of(const CandidateDial& dial) {
  // An overrun budget counts as zero, never as negative: a 5 s budget after 6 s leaves 0.
  const Clock::duration left = dial.budget - (Clock::now() - dial.started_at);
  return std::max(left, Clock::duration::zero());
}

uint64_t whole_ms_since(Clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<uint64_t>(std::max<int64_t>(ms, 0));
}

// A connect faster than a millisecond is measured as 0; it is reported as 1, so a successful
// measurement is never zero.
uint64_t at_least_1ms(uint64_t ms) { return std::max<uint64_t>(ms, 1); }

core::HandshakeKind observed_kind(TlsHandshakeKind kind) {
  switch (kind) {
    case TlsHandshakeKind::Full:
      return core::HandshakeKind::Full;
    case TlsHandshakeKind::FullAfterHelloRetry:
      return core::HandshakeKind::FullAfterHelloRetry;
    case TlsHandshakeKind::Resumed:
      return core::HandshakeKind::Resumed;
    case TlsHandshakeKind::NotReported:
      break;
  }
  // Reached for NotReported and for any value outside the enumerators.
  return core::HandshakeKind::NotReported;
}

bool connect_limiter_applies() {
  return core::engine_settings().mobile_connect_limiter_enabled.load(std::memory_order_relaxed) &&
         core::is_mobile();
}

// 0 when the token is cancelled, 1 when the notifier fired.
rt::Task<int> select_cancelled_or_notified(const rt::CancellationToken& token, rt::Task<void> notified) {
  // The index follows the order of the arguments, so 0 stands for the token.
  auto which = co_await rt::select(token.cancelled(), std::move(notified));
  co_return which.index() == 0 ? 0 : 1;
}

// Waits for a connect slot under the profile's parallelism; false when the
// dial was cancelled first.
rt::Task<bool> acquire_connect_slot(const rt::CancellationToken& cancel, ConnectSlot& slot) {
  auto& limiter = connect_limiter();
  // Read once per wait: a dial already waiting keeps this limit even if the profile changes.
  const std::size_t limit = core::profile_connect_parallelism();
  while (true) {
    if (cancel.is_cancelled()) co_return false;
    // Registered before the count is read, so no release is missed.
    auto released = limiter.released.notified();
    std::size_t held = limiter.held.load(std::memory_order_acquire);
    // A failed exchange reloads `held`, so the limit is tested against the fresh count. With a
    // limit of 2 and one slot taken, two dials may both read 1; one raises it to 2, and the other
    // then sees 2 and goes on to wait.
    while (held < limit) {
      if (limiter.held.compare_exchange_weak(held, held + 1, std::memory_order_acq_rel)) {
        slot.hold();
        co_return true;
      }
    }
    // Being woken grants no slot. A release wakes all waiters, and each goes round again to
    // compete for it.
    if (co_await select_cancelled_or_notified(cancel, std::move(released)) == 0) co_return false;
  }
}

// The TCP step: a tuned connect raced against the token, reported either way.
rt::Task<rt::Result<tcp::socket, ConnectionError>> connect_tcp(const CandidateDial& dial) {
  const auto& reports = network_reports();
  const auto ip = dial.address.address();
  const auto limit = tcp_stage_timeout(remaining_of(dial));
  const auto tcp_start = Clock::now();
  // Two layers come back: an empty outer value means the token won, and the inner one is the
  // connect's own result. Cancellation is tested first and returns before any report is made.
  auto connected = co_await rt::run_until_cancelled(dial.cancel, tcp_connect_tuned(dial.address, limit));
  if (!connected) co_return rt::err(ConnectionError::canceled());
  if (!*connected) {
    reports.record_node_failure(dial.generations, dial.host, ip);
    reports.record_route_outcome(dial.generations.network, dial.host, ip, EstablishmentStage::Tcp);
    // Every failed connect runs recovery under this cause, a refused one as much as one that ran
    // out of time.
    reports.run_recovery(dial.generations, dial.host, RecoveryCause::TcpTimeout);
    co_return rt::err(std::move(*connected).error());
  }
  reports.record_route_address(dial.generations.network, dial.host, ip, EstablishmentStage::Tcp,
                               at_least_1ms(whole_ms_since(tcp_start)));
  co_return std::move(*connected).value();
}

// Shared by the three ways the TLS step fails: set-up, time-out and handshake error. Cancellation
// does not come here, so losing a race leaves no mark on the host or the address.
void report_tls_failure(const CandidateDial& dial, uint64_t duration_ms, std::string_view error_text) {
  const auto& reports = network_reports();
  core::record_tls_handshake_failure(dial.host, dial.generations.network, duration_ms, error_text);
  reports.record_node_failure(dial.generations, dial.host, dial.address.address());
  reports.record_route_outcome(dial.generations.network, dial.host, dial.address.address(),
                               EstablishmentStage::Tls);
  reports.run_recovery(dial.generations, dial.host, RecoveryCause::TlsReset);
}

// The TLS step: the rotated profile, the server name, the ClientHello split and
// the handshake under its time-out, raced against the token.
rt::Task<TransportResult> handshake_tls(const CandidateDial& dial, tcp::socket socket) {
  const auto remaining = remaining_of(dial);
  const std::string address_text = format_candidate_address(dial.address);
  const auto profile = fingerprint_for_rotation(network_reports().tls_fingerprint_rotation());
  const TlsConfig config = tls_config_for(dial.path, fingerprint_name(profile));
  const auto limit = tls_stage_timeout(remaining);
  const bool split = client_hello_split_applies(dial.host, core::client_hello_split_enabled());

  // Lives until the function ends because the handshake kind is read from it after the handshake.
  TlsClientSetup setup(config, dial.host, tls_server_name_for(dial.host));
  auto tls = TlsTransport::create(std::move(socket), config->native_handle(), split);
  const auto tls_start = Clock::now();
  // The null test comes first, so the native handle is taken only from a transport that exists.
  if (!tls || !setup.prepare(tls->native_handle())) {
    const auto error = rt::IoError::with_text(rt::IoErrorKind::InvalidInput, "TLS client set-up failed");
    report_tls_failure(dial, whole_ms_since(tls_start), error.to_string());
    co_return rt::err(ConnectionError::io(error));
  }
  // Three layers are unwrapped from the outside in: empty means cancelled, then empty means timed
  // out, and last comes the handshake's error code, where no error means success. Reading an inner
  // layer before testing the outer one would access an empty value.
  auto outcome = co_await rt::run_until_cancelled(dial.cancel, rt::timeout(limit, tls->handshake()));
  const uint64_t duration_ms = whole_ms_since(tls_start);
  if (!outcome) co_return rt::err(ConnectionError::canceled());
  if (!*outcome) {
    report_tls_failure(dial, duration_ms, "handshake_timeout");
    core::log_debug("HE cand {} via {} tls fail: timeout", core::escape_log_text(dial.host), address_text);
    co_return rt::err(ConnectionError::timeout());
  }
  if (const boost::system::error_code ec = outcome->value()) {
    const auto error = rt::IoError::from_error_code(ec);
    const std::string text = error.to_string();
    report_tls_failure(dial, duration_ms, text);
    // A reset is left out of this log line but has been reported above like any other error.
    if (error.kind != rt::IoErrorKind::ConnectionReset)
      core::log_debug("HE cand {} via {} tls fail: {}", core::escape_log_text(dial.host), address_text,
                      core::escape_log_text(text));
    co_return rt::err(ConnectionError::io(error));
  }
  // Recorded before the move below, which empties the pointer that the native handle is read from.
  core::record_tls_handshake(dial.host, dial.generations.network,
                             observed_kind(setup.handshake_kind(tls->native_handle())), duration_ms);
  co_return std::unique_ptr<Transport>(std::move(tls));
}

// The upgrade step and what follows a good upgrade: reports, the token and
// generation checks.
rt::Task<DialResult> upgrade(const CandidateDial& dial, std::unique_ptr<Transport> transport) {
  const auto& reports = network_reports();
  const auto ip = dial.address.address();
  // Checked before the loan is made, so a dial that is already cancelled does not take the early
  // data out of the shared slot.
  if (dial.cancel.is_cancelled()) co_return rt::err(ConnectionError::canceled());
  const auto limit = upgrade_stage_timeout(remaining_of(dial));
  // Must outlive the handshake, which is given a reference to its data. Each return before
  // consumed() puts the data back, where another dial can take it.
  EarlyDataLoan early(dial.early_data);
  auto upgraded = co_await rt::run_until_cancelled(
      dial.cancel, ws_client_handshake(std::move(transport), dial.host, dial.path, early.data(), limit));
  if (!upgraded) co_return rt::err(ConnectionError::canceled());
  if (!*upgraded) {
    ConnectionError error = std::move(*upgraded).error();
    // Null when the upgrade failed without an HTTP answer, for example by a time-out; such
    // failures share the cause of a rejected upgrade. The cause is worked out before the error is
    // moved into the result.
    const auto* rejected = error.as_handshake();
    const auto cause = rejected && rejected->status_code == 429 ? RecoveryCause::RateLimited429
                                                                : RecoveryCause::HttpUpgradeRejected;
    reports.record_node_failure(dial.generations, dial.host, ip);
    reports.record_route_outcome(dial.generations.network, dial.host, ip, EstablishmentStage::Wss);
    reports.run_recovery(dial.generations, dial.host, cause);
    co_return rt::err(std::move(error));
  }
  // From here the data counts as sent, so the two cancelled returns below do not put it back,
  // although they close the stream.
  early.consumed();
  WsStreamPtr stream = std::move(*upgraded).value();
  stream->set_peer_ip(ip);
  // Recorded before the token is looked at: the address has proved itself even if this dial lost
  // the race.
  reports.record_node_success(dial.generations, dial.host, ip, stream->colo());
  if (dial.cancel.is_cancelled()) {
    co_await ws_close_gracefully(stream);
    co_return rt::err(ConnectionError::canceled());
  }
  // Measured from the start of the dial, so it includes the wait for a connect slot and every
  // stage; the Tcp figure covers the connect alone.
  reports.record_route_address(dial.generations.network, dial.host, ip, EstablishmentStage::Ready,
                               at_least_1ms(whole_ms_since(dial.started_at)));
  // When the guarded clear refuses, the finished stream is not handed out: it is closed and the
  // dial ends as cancelled.
  if (!clear_recovery_guarded(dial.generations, dial.host)) {
    co_await ws_close_gracefully(stream);
    co_return rt::err(ConnectionError::canceled());
  }
  co_return stream;
}

// Every stage in order; the connect slot is given back when the TCP step is
// over, or when the dial ends before that.
rt::Task<DialResult> establish(const CandidateDial& dial) {
  ConnectSlot slot;
  // The wait has no time-out of its own, but it uses up the budget: connect_tcp works out its
  // limit only afterwards, from what is left.
  if (connect_limiter_applies() && !co_await acquire_connect_slot(dial.cancel, slot))
    co_return rt::err(ConnectionError::canceled());
  auto connected = co_await connect_tcp(dial);
  // Given back on success and failure alike, before TLS starts, so the limit covers connects only
  // and a slow handshake does not hold up other dials.
  slot.release();
  if (!connected) co_return rt::err(std::move(connected).error());
  if (dial.cancel.is_cancelled()) co_return rt::err(ConnectionError::canceled());
  tcp::socket socket = std::move(connected).value();

  std::unique_ptr<Transport> transport;
  if (dial.use_tls) {
    auto secured = co_await handshake_tls(dial, std::move(socket));
    if (!secured) co_return rt::err(std::move(secured).error());
    transport = std::move(secured).value();
  } else {
    apply_socket_tuning(socket);
    transport = make_tcp_transport(std::move(socket));
  }
  co_return co_await upgrade(dial, std::move(transport));
}

}  // namespace

// Keeps the reserve for the later stages. With less than the reserve left, the connect gets no
// time at all; otherwise it gets the rest, up to the cap.
Clock::duration tcp_stage_timeout(Clock::duration remaining) noexcept {
  if (remaining < kStageReserve) return Clock::duration::zero();
  return std::min<Clock::duration>(remaining - kStageReserve, kStageTimeoutCap);
}

Clock::duration tls_stage_timeout(Clock::duration remaining) noexcept {
  const Clock::duration left = std::max(remaining - Clock::duration(kStageReserve), Clock::duration::zero());
  // Unlike the other two stages, a budget that is used up to the reserve yields the full cap here,
  // not zero.
  if (left == Clock::duration::zero()) return kStageTimeoutCap;
  return std::min<Clock::duration>(left, kStageTimeoutCap);
}

// Has no cap: as the last stage it may use everything but the reserve.
Clock::duration upgrade_stage_timeout(Clock::duration remaining) noexcept {
  return std::max(remaining - Clock::duration(kStageReserve), Clock::duration::zero());
}

std::size_t connect_slots_held() noexcept { return connect_limiter().held.load(std::memory_order_acquire); }

void release_connect_slot() noexcept {
  auto& limiter = connect_limiter();
  std::size_t held = limiter.held.load(std::memory_order_acquire);
  // A failed exchange reloads `held`, and the test for zero keeps the unsigned count from wrapping
  // round to a huge value when nothing is held.
  while (held > 0 && !limiter.held.compare_exchange_weak(held, held - 1, std::memory_order_acq_rel)) {
  }
  // Notifies after the count has dropped, so a woken dial can see the free slot.
  limiter.released.notify_all();
}

std::string format_candidate_address(const tcp::endpoint& address) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

// Takes the dial by value, so the coroutine's frame owns it; the stages below hold references to
// it across their suspensions.
rt::Task<void> ws_dial_candidate(CandidateDial dial) {
  // A dial cancelled before it starts sends nothing, so a receiver cannot count on one message per
  // dial. Cancellation at a later stage arrives as a failure.
  if (dial.cancel.is_cancelled()) co_return;
  std::optional<DialResult> result;
  if (remaining_of(dial) == Clock::duration::zero()) {
    // With no budget left, no address is tried, so no node failure is recorded, but recovery still
    // runs and the race is told of a time-out.
    network_reports().run_recovery(dial.generations, dial.host, RecoveryCause::TcpTimeout);
    result.emplace(rt::err(ConnectionError::timeout()));
  } else {
    result.emplace(co_await establish(dial));
  }
  // Messages are built as named values before the send: GCC 12 mishandles
  // non-trivial temporaries built inside a co_await operand.
  if (*result) {
    // A closed channel (the race is over) drops the stream, which closes
    // its socket without a close frame.
    CandidateSuccess success{dial.index, std::move(*result).value()};
    co_await dial.successes.send(std::move(success));
  } else {
    CandidateFailure failure{dial.index, std::move(*result).error()};
    co_await dial.failures.send(std::move(failure));
  }
}

}  // namespace zelpor::ws
