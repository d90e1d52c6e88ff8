// A connection's first life, OpenSSL's, which seals and opens every record
// through the socket BIO below, and how it ends: for a TLS 1.3 connection
// with one of our suites, in the second life of tls_transport_records.cpp,
// where the records are sealed and opened with the connection's traffic
// secrets once OpenSSL's state is freed.
//
//   state         records sealed by   ssl_    take_over_  records_  read-ahead
//   ------------  ------------------  ------  ----------  --------  ----------
//   handshake     OpenSSL             set     set         null      off
//   established   OpenSSL             set     set         null      off
//   OpenSSL's     OpenSSL             set     null        null      on
//   (taken over: tls_transport_records.cpp)
//
//   create -> handshake: when the context carries on_key_log (else
//     straight to OpenSSL's, for good).
//   handshake -> established: prepare_take_over, at the handshake's end,
//     for TLS 1.3, a suite of ours, both secrets caught, no record cut.
//   established -> taken over: take_records_over, once the server's first
//     records after the handshake were read and the connection is quiet
//     (no record held or half sent, no write going on).
//   handshake or established -> OpenSSL's: give_up_take_over (a failed
//     handshake, another version or suite, a secret missing, a KeyUpdate
//     either way); there is no way back.
//
// The record sequence numbers of the take-over rest on three rules:
// - every byte of the connection passes the socket BIO exactly once, so
//   the record counters of SocketEnd count every record each way, and the
//   records since the handshake's end are the next sequence numbers;
// - read-ahead stays off until the take-over (or until it is given up), so
//   OpenSSL never holds a record the counters saw but it has not opened;
// - the key log callback is the secrets' only source: a secret not caught
//   there means no take-over.
//
// In this life the reader and the writers run on the strand. What OpenSSL
// writes and the socket does not take waits in `unsent`: a write sends it
// whole before it goes on; the reader sends what the socket takes, and
// past kMostUnsentWhileReading reads nothing more until the socket has
// taken the rest.

#include "ws/tls_transport.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/log.h"
#include "core/settings.h"
#include "ws/tls_transport_shared.h"
#include "ws/transport_adapter.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using SocketEnd = TlsTransport::SocketEnd;
using detail::read_outcome;

SocketEnd& socket_end_of(BIO* bio) { return *static_cast<SocketEnd*>(BIO_get_data(bio)); }

// A send or recv that failed: to be retried when the socket would block
// (`direction` BIO_FLAGS_READ or BIO_FLAGS_WRITE), else its errno is kept.
int socket_call_failed(BIO* bio, SocketEnd& end, int direction) {
  if (errno == EAGAIN)
    BIO_set_flags(bio, direction | BIO_FLAGS_SHOULD_RETRY);
  else
    end.os_error = errno;
  return -1;
}

// Sends as much of `bytes` as the socket takes now: the bytes sent, or -1
// with errno on a failure other than a full socket.
ssize_t send_now(int fd, const uint8_t* bytes, std::size_t length) {
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    break;
  }
  return static_cast<ssize_t>(sent);
}

// Takes every write whole: what the socket does not take now waits in
// `unsent` for the transport to send, so that the TLS library never holds
// a record half written. (A record it held so would stop the reader from
// writing a record of its own, such as the KeyUpdate the peer asked for,
// while the writer waits for room.) Only the ClientHello's cut is a short
// write, which the library follows at once with the rest.
int socket_bio_write(BIO* bio, const char* data, int len) {
  SocketEnd& end = socket_end_of(bio);
  BIO_clear_retry_flags(bio);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  const auto length = static_cast<std::size_t>(len);
  std::size_t taken = length;
  if (end.unsent.empty()) {
    const std::size_t now = end.split.allowed_now({bytes, length});
    const ssize_t n = send_now(end.fd, bytes, now);
    if (n < 0) {
      end.os_error = errno;
      return -1;
    }
    if (static_cast<std::size_t>(n) == now)
      taken = now;
    else
      end.unsent.append(bytes + n, length - static_cast<std::size_t>(n));
  } else {
    end.unsent.append(bytes, length);
  }
  if (end.counting) end.sent.pass(bytes, taken);
  return static_cast<int>(taken);
}

// Sends what waits in `unsent`, as much as the socket takes now; the
// errno of a failed send, else 0.
int send_unsent(SocketEnd& end) {
  const ssize_t n = send_now(end.fd, end.unsent.data(), end.unsent.size());
  if (n < 0) return errno;
  end.unsent.consume(static_cast<std::size_t>(n));
  return 0;
}

// Whether the TLS library's call has read all it may: its budget, or
// `unsent` past its bound (the KeyUpdates that more handshake records would
// add). The caller's step then sends or waits before the next call.
bool read_budget_spent(const SocketEnd& end) {
  return end.read_this_call >= TlsTransport::kMostReadPerCall ||
         end.unsent.size() > TlsTransport::kMostUnsentWhileReading;
}

int socket_bio_read(BIO* bio, char* into, int len) {
  SocketEnd& end = socket_end_of(bio);
  BIO_clear_retry_flags(bio);
  if (read_budget_spent(end)) {
    BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  const std::size_t room =
      std::min(static_cast<std::size_t>(len), TlsTransport::kMostReadPerCall - end.read_this_call);
  for (;;) {
    const ssize_t n = ::recv(end.fd, into, room, 0);
    if (n > 0) {
      end.read_this_call += static_cast<std::size_t>(n);
      if (end.counting)
        end.received.pass(reinterpret_cast<const uint8_t*>(into), static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
    if (n == 0) {
      end.eof = true;
      return 0;
    }
    if (errno != EINTR) return socket_call_failed(bio, end, BIO_FLAGS_READ);
  }
}

long socket_bio_ctrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write went straight to the socket
    case BIO_CTRL_EOF:
      return socket_end_of(bio).eof ? 1 : 0;
    default:
      return 0;
  }
}

// Made once, kept for the life of the process.
const BIO_METHOD* socket_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tunnel socket");
    if (m && (BIO_meth_set_write(m, socket_bio_write) != 1 || BIO_meth_set_read(m, socket_bio_read) != 1 ||
              BIO_meth_set_ctrl(m, socket_bio_ctrl) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// The slot of a connection's ApplicationSecrets while they are wanted.
int secrets_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void on_key_log(const SSL* ssl, const char* line) {
  auto* secrets = static_cast<ApplicationSecrets*>(SSL_get_ex_data(ssl, secrets_index()));
  if (!secrets) return;
  std::array<uint8_t, SSL3_RANDOM_SIZE> client_random{};
  if (SSL_get_client_random(ssl, client_random.data(), client_random.size()) != client_random.size()) return;
  secrets->take_key_log_line(line, client_random);
}

// After the handshake: a KeyUpdate either way spends the first secrets.
void on_message_after_handshake(int, int, int content_type, const void* buf, size_t len, SSL*, void* arg) {
  if (content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const uint8_t*>(buf)[0] == SSL3_MT_KEY_UPDATE)
    static_cast<ApplicationSecrets*>(arg)->spent = true;
}

}  // namespace

struct TlsTransport::TakeOver {
  ApplicationSecrets secrets;
  uint16_t suite = 0;
  // The records that had passed each way when the handshake ended: the
  // first under the application keys is the next one.
  uint64_t received_at_handshake = 0;
  uint64_t sent_at_handshake = 0;
};
// What is left of the block moves to its front once more than half of it
// went: each byte moves at most once for each time the block doubles.
void TlsTransport::SocketEnd::Unsent::append(const uint8_t* at, std::size_t n) {
  if (from > 0 && from >= bytes.size() / 2) {
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(from));
    from = 0;
  }
  bytes.insert(bytes.end(), at, at + n);
}

void TlsTransport::SocketEnd::Unsent::consume(std::size_t n) noexcept {
  from += n;
  if (from < bytes.size()) return;
  std::vector<uint8_t>().swap(bytes);
  from = 0;
}

void TlsTransport::prepare_context(ssl_ctx_st* context) {
  // The TLS library formats a key log line for every secret it derives, a
  // KeyUpdate's too, once a context has the callback: only a library the
  // take-over runs with gets it.
  if (take_over_tested_with(OpenSSL_version_num())) SSL_CTX_set_keylog_callback(context, on_key_log);
  // The AES-GCM of the taken-over records gets its library ready with the
  // first context (a manager of some 200 KiB and the code it picked), a cost
  // of the engine's once, rather than with the first record of a session.
  (void)AesGcm::available();
}

bool TlsTransport::take_over_tested_with(unsigned long openssl_version) noexcept {
  return openssl_version >= kTakeOverTestedFrom && openssl_version < kTakeOverTestedBelow;
}

std::unique_ptr<TlsTransport> TlsTransport::create(asio::ip::tcp::socket socket, ssl_ctx_st* context,
                                                   bool split_client_hello) {
  const BIO_METHOD* method = socket_bio_method();
  SSL* ssl = method ? SSL_new(context) : nullptr;
  if (!ssl) return nullptr;
  std::unique_ptr<TlsTransport> transport(new TlsTransport(std::move(socket), ssl, split_client_hello));
  BIO* bio = BIO_new(method);
  if (!bio) return nullptr;
  BIO_set_data(bio, &transport->end_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  if (SSL_CTX_get_keylog_callback(context) == on_key_log && core::tls_record_take_over_enabled() &&
      take_over_tested_with(OpenSSL_version_num())) {
    // Records are counted exactly only when none is read ahead.
    transport->take_over_ = std::make_unique<TakeOver>();
    if (SSL_set_ex_data(ssl, secrets_index(), &transport->take_over_->secrets) == 1) {
      SSL_set_read_ahead(ssl, 0);
      transport->end_.counting = true;
    } else {
      transport->take_over_.reset();
    }
  }
  return transport;
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, SSL* ssl, bool split_client_hello)
    : socket_(std::move(socket)),
      end_{socket_.native_handle(), 0, false, 0, ClientHelloSplit(split_client_hello), {}, false, {}, {}},
      ssl_(ssl),
      strand_(asio::make_strand(socket_.get_executor())) {
  error_code ignored;
  // Kept from the connect: a socket already reset no longer tells it.
  peer_ = socket_.remote_endpoint(ignored);
  socket_.non_blocking(true, ignored);
  SSL_set_connect_state(ssl_);
  // Records go out as the writes come; a write the socket cannot take whole
  // is resumed with the same bytes; idle record buffers are given back.
  SSL_set_mode(
      ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read what has arrived in one call, not record by record.
  SSL_set_read_ahead(ssl_, 1);
}

TlsTransport::~TlsTransport() {
  if (ssl_) SSL_free(ssl_);
}

template <class Call>
TlsTransport::Step TlsTransport::perform(Call call) {
  ERR_clear_error();
  end_.os_error = 0;
  end_.read_this_call = 0;
  std::size_t n = 0;
  const int result = call(&n);
  if (result > 0) return {Next::Done, n, {}};
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return {Next::WaitRead, 0, {}};
    case SSL_ERROR_WANT_WRITE:
      return {Next::WaitWrite, 0, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {Next::Failed, 0, asio::error::eof};
    default:
      return {Next::Failed, 0, failure_code()};
  }
}

// The socket's own error first, then an end of the stream (truncated unless
// the peer's close_notify came before it), then the TLS library's.
error_code TlsTransport::failure_code() {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  if (end_.os_error != 0) return {end_.os_error, boost::system::system_category()};
  if (end_.eof) {
    if (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }
  if (queued != 0) return {static_cast<int>(queued), asio::error::get_ssl_category()};
  return asio::ssl::error::unspecified_system_error;
}

void TlsTransport::note_failure(std::string_view direction, const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category() || failure_logged_.exchange(true)) return;
  core::log_warn("TLS tunnel to {}:{}: {} failed: {}", peer_.address().to_string(), peer_.port(), direction,
                 core::escape_log_text(ec.message()));
}

Task<error_code> TlsTransport::wait_socket(asio::socket_base::wait_type type) {
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  co_return ec;
}

// A write's wait for the socket, given up when its deadline (if any)
// passes first: the timer is armed only for a wait, not for every write.
Task<error_code> TlsTransport::wait_socket_by(asio::socket_base::wait_type type, WriteDeadline* deadline) {
  if (!deadline) co_return co_await wait_socket(type);
  auto waited = co_await rt::timeout_at(deadline->at, wait_socket(type));
  if (waited) co_return *waited;
  deadline->passed = true;
  co_return asio::error::timed_out;
}

// The socket's end of what the TLS library wrote: all of it sent (waiting
// for room, until `deadline` when given), or what the socket takes now.
Task<error_code> TlsTransport::flush_unsent(WriteDeadline* deadline) {
  while (!end_.unsent.empty()) {
    if (const int failed = send_unsent(end_); failed != 0)
      co_return error_code(failed, boost::system::system_category());
    if (end_.unsent.empty()) break;
    const error_code ec = co_await wait_socket_by(asio::socket_base::wait_write, deadline);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

// A send that fails here is met again by the next write, which reports it.
void TlsTransport::send_unsent_now() {
  if (!end_.unsent.empty()) (void)send_unsent(end_);
}

// Whether, once the socket has taken what it takes now, what waits in
// `unsent` is still past kMostUnsentWhileReading: the reader then reads
// nothing more until the socket takes it, whether or not the socket is
// readable. A failed send's error in `ec`.
bool TlsTransport::reader_held_back(error_code& ec) {
  if (end_.unsent.size() <= kMostUnsentWhileReading) return false;
  if (const int failed = send_unsent(end_); failed != 0) {
    ec = error_code(failed, boost::system::system_category());
    return false;
  }
  return end_.unsent.size() > kMostUnsentWhileReading;
}

template <class Call>
Task<TlsTransport::Step> TlsTransport::drive(Call call, Unsent unsent, WriteDeadline* deadline) {
  for (;;) {
    if (unsent == Unsent::Tried) {
      error_code failed;
      if (reader_held_back(failed)) {
        const error_code ec = co_await wait_socket(asio::socket_base::wait_write);
        if (ec) co_return Step{Next::Failed, 0, ec};
        continue;
      }
      if (failed) co_return Step{Next::Failed, 0, failed};
    }
    Step step = perform(call);
    if (unsent == Unsent::Awaited) {
      const error_code ec = co_await flush_unsent(deadline);
      if (ec && step.next != Next::Failed) co_return Step{Next::Failed, 0, ec};
    } else {
      send_unsent_now();
      if (step.next == Next::WaitRead && end_.unsent.size() > kMostUnsentWhileReading)
        step.next = Next::WaitWrite;
    }
    if (step.next != Next::WaitRead && step.next != Next::WaitWrite) co_return step;
    const auto type =
        step.next == Next::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    if (const error_code ec = co_await wait_socket_by(type, deadline)) co_return Step{Next::Failed, 0, ec};
  }
}

Task<error_code> TlsTransport::handshake() {
  auto do_handshake = [this](std::size_t*) { return SSL_do_handshake(ssl_); };
  const Step step = co_await drive(do_handshake, Unsent::Awaited);
  if (take_over_) {
    if (step.ec)
      give_up_take_over();
    else
      prepare_take_over();
  }
  co_return step.ec;
}

// At the end of the handshake: a take-over later is possible for TLS 1.3
// with a suite of ours and both secrets caught.
void TlsTransport::prepare_take_over() {
  TakeOver& t = *take_over_;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  t.suite = cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
  if (SSL_version(ssl_) != TLS1_3_VERSION || !record_suite_supported(t.suite) || t.secrets.client.empty() ||
      t.secrets.server.empty() || !end_.received.between_records() || !end_.sent.between_records()) {
    give_up_take_over();
    return;
  }
  t.received_at_handshake = end_.received.records();
  t.sent_at_handshake = end_.sent.records();
  SSL_set_msg_callback(ssl_, on_message_after_handshake);
  SSL_set_msg_callback_arg(ssl_, &t.secrets);
}

// The connection stays with the TLS library for good.
void TlsTransport::give_up_take_over() {
  SSL_set_ex_data(ssl_, secrets_index(), nullptr);
  SSL_set_msg_callback(ssl_, nullptr);
  SSL_set_msg_callback_arg(ssl_, nullptr);
  SSL_set_read_ahead(ssl_, 1);
  end_.counting = false;
  take_over_.reset();
}

// Takes the records over when the connection is quiet: the server's first
// records after the handshake (its tickets) taken by the TLS library,
// nothing of a record held or half sent, no write going on.
bool TlsTransport::take_records_over() {
  TakeOver& t = *take_over_;
  if (t.secrets.spent) {
    give_up_take_over();
    return false;
  }
  if (end_.received.records() == t.received_at_handshake) return false;
  if (write_in_flight_ || met_ || SSL_has_pending(ssl_) || SSL_get_shutdown(ssl_) != 0 ||
      !end_.received.between_records() || !end_.sent.between_records() || !end_.unsent.empty())
    return false;
  auto records = std::make_unique<Records>();
  if (!records->read.derive(t.suite, t.secrets.server.bytes(),
                            end_.received.records() - t.received_at_handshake) ||
      !records->write.derive(t.suite, t.secrets.client.bytes(), end_.sent.records() - t.sent_at_handshake)) {
    give_up_take_over();
    return false;
  }
  SSL_free(ssl_);
  ssl_ = nullptr;
  take_over_.reset();
  records_ = std::move(records);
  taken_over_.store(true, std::memory_order_release);
  return true;
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_some(asio::mutable_buffer buffer) {
  if (taken_over_.load(std::memory_order_acquire)) return read_records(buffer);
  return detail::run_on_strand(strand_, read_some_on_strand(buffer));
}

template <class Handler>
struct TlsTransport::ReadableWait : detail::StrandCall {
  ReadableWait(TlsTransport& t, Handler h)
      : transport(t), handler(std::move(h)), state(signal.slot(), asio::enable_terminal_cancellation()) {}

  // On the strand, as is all of the wait. A cancellation that came while
  // the socket's wait was already over (its completion on its way here)
  // had no wait to end: it is met here, before a new wait is armed.
  void step(std::shared_ptr<ReadableWait> self) {
    if (rt::cancel_requested(state)) return finish(cancelled());
    const auto wait = transport.readable_step();
    if (!wait) return finish(nullptr);
    transport.socket_.async_wait(
        *wait, asio::bind_cancellation_slot(
                   state.slot(), asio::bind_executor(transport.strand_, [self](error_code ec) mutable {
                     self->socket_waited(ec, std::move(self));
                   })));
  }

  void socket_waited(error_code ec, std::shared_ptr<ReadableWait> self) {
    if (ec == asio::error::operation_aborted && rt::cancel_requested(state)) return finish(cancelled());
    if (!ec) return step(std::move(self));
    transport.met_ = read_outcome(ec);
    finish(nullptr);
  }

  void finish(std::exception_ptr e) {
    finished = true;
    if (!e) transport.waited_.store(true, std::memory_order_release);
    auto home = asio::get_associated_executor(handler);
    asio::dispatch(home, [handler = std::move(handler), e]() mutable {
      std::move(handler)(e, rt::Status<rt::IoError>(rt::ok_status));
    });
  }

  static std::exception_ptr cancelled() {
    try {
      rt::throw_cancelled();
    } catch (...) {
      return std::current_exception();
    }
  }

  TlsTransport& transport;
  Handler handler;
  // The caller's cancellation, forwarded onto the strand; the socket's wait
  // is cancelled by it.
  asio::cancellation_state state;
};

Task<rt::Status<rt::IoError>> TlsTransport::wait_readable() {
  if (taken_over_.load(std::memory_order_acquire)) return wait_records_readable();
  using Signature = void(std::exception_ptr, rt::Status<rt::IoError>);
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [this](auto handler) {
        using Wait = ReadableWait<std::decay_t<decltype(handler)>>;
        auto wait = std::make_shared<Wait>(*this, std::move(handler));
        if (auto slot = asio::get_associated_cancellation_slot(wait->handler); slot.is_connected())
          slot.template emplace<detail::ForwardCancellation<decltype(strand_)>>(
              detail::ForwardCancellation<decltype(strand_)>{wait, strand_});
        asio::dispatch(strand_, [wait]() mutable { wait->step(std::move(wait)); });
      },
      asio::use_awaitable);
}

Task<rt::Status<rt::IoError>> TlsTransport::write_all(std::span<const asio::const_buffer> buffers) {
  if (taken_over_.load(std::memory_order_acquire)) return write_records(buffers, nullptr);
  return detail::run_on_strand(strand_, write_all_until(buffers, nullptr));
}

Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> TlsTransport::write_all_by(
    std::span<const asio::const_buffer> buffers, rt::Clock::time_point deadline) {
  if (taken_over_.load(std::memory_order_acquire)) return write_all_by_deadline(buffers, deadline);
  return detail::run_on_strand(strand_, write_all_by_deadline(buffers, deadline));
}

Task<rt::Status<rt::IoError>> TlsTransport::shutdown() {
  return detail::run_on_strand(strand_, shutdown_on_strand());
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_some_on_strand(asio::mutable_buffer buffer) {
  waited_.store(false, std::memory_order_release);
  if (records_) co_return co_await read_records(buffer);
  if (met_) {
    auto met = std::move(*met_);
    met_.reset();
    co_return met;
  }
  if (buffer.size() == 0) co_return std::size_t{0};
  auto read_ex = [this, buffer](std::size_t* n) {
    return SSL_read_ex(ssl_, buffer.data(), buffer.size(), n);
  };
  // The reader sends what the TLS library wrote on its behalf (a KeyUpdate
  // the peer asked for) as the socket takes it, but never waits for room:
  // a peer that sends until it is read would wait for it in turn.
  const Step step = co_await drive(read_ex, Unsent::Tried);
  if (step.next == Next::Failed) {
    note_failure("read", step.ec);
    co_return read_outcome(step.ec);
  }
  waited_.store(SSL_pending(ssl_) > 0 && end_.unsent.size() <= kMostUnsentWhileReading,
                std::memory_order_release);
  co_return step.n;
}

std::optional<asio::socket_base::wait_type> TlsTransport::readable_step() {
  for (;;) {
    if (records_) {
      const std::lock_guard lock(read_lock_);
      return records_readable_step();
    }
    if (met_) return std::nullopt;
    error_code failed;
    if (reader_held_back(failed)) return asio::socket_base::wait_write;
    if (failed) {
      met_ = read_outcome(failed);
      return std::nullopt;
    }
    if (SSL_pending(ssl_) > 0) return std::nullopt;
    // A peek deciphers what arrives and leaves its data in the TLS library.
    uint8_t byte = 0;
    const Step step = perform([this, &byte](std::size_t* n) { return SSL_peek_ex(ssl_, &byte, 1, n); });
    send_unsent_now();
    if (step.next == Next::Failed) {
      note_failure("read", step.ec);
      met_ = read_outcome(step.ec);
      return std::nullopt;
    }
    if (end_.unsent.size() > kMostUnsentWhileReading) return asio::socket_base::wait_write;
    if (step.next == Next::Done) return std::nullopt;
    // Quiet: the moment to take the records over.
    if (step.next == Next::WaitRead && take_over_ && take_records_over()) continue;
    return step.next == Next::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  }
}
Task<rt::Result<rt::Status<rt::IoError>, rt::TimedOut>> TlsTransport::write_all_by_deadline(
    std::span<const asio::const_buffer> buffers, rt::Clock::time_point at) {
  WriteDeadline deadline{at};
  auto written = co_await write_all_until(buffers, &deadline);
  if (deadline.passed) co_return rt::err(rt::TimedOut{});
  co_return std::move(written);
}

Task<rt::Status<rt::IoError>> TlsTransport::write_all_until(std::span<const asio::const_buffer> buffers,
                                                            WriteDeadline* deadline) {
  if (records_) co_return co_await write_records(buffers, deadline);
  const WriteInFlight in_flight(*this);
  if (!in_flight.open) co_return rt::err(rt::IoError::from_error_code(asio::error::broken_pipe));
  // A write given up before its end (an error, its deadline, the caller's
  // cancellation) leaves part of the caller's message sent: writing is over.
  WriteGivenUp given_up{*this};
  for (const auto& buffer : buffers) {
    const auto* at = static_cast<const uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      auto write_ex = [this, at, left](std::size_t* n) { return SSL_write_ex(ssl_, at, left, n); };
      const Step step = co_await drive(write_ex, Unsent::Awaited, deadline);
      if (step.next == Next::Failed) {
        note_failure("write", step.ec);
        co_return rt::err(rt::IoError::from_error_code(step.ec));
      }
      at += step.n;
      left -= step.n;
    }
  }
  given_up.done = true;
  co_return rt::ok_status;
}

Task<rt::Status<rt::IoError>> TlsTransport::shutdown_on_strand() {
  if (records_) co_return co_await shutdown_records();
  const WriteInFlight in_flight(*this);
  // After a write given up half way no close_notify follows.
  if (!in_flight.open) co_return rt::err(rt::IoError::from_error_code(asio::error::broken_pipe));
  auto send_close_notify = [this](std::size_t*) {
    const int sent = SSL_shutdown(ssl_);
    return sent == 0 ? SSL_shutdown(ssl_) : sent;
  };
  const Step step = co_await drive(send_close_notify, Unsent::Awaited);
  // Once our close_notify is out, a peer that resets the connection ends it
  // too: it may go without reading what the TLS library wrote after the
  // close_notify (the KeyUpdate that a request read while waiting for the
  // peer's close_notify still owed).
  const bool peer_gone = step.ec == asio::error::eof || step.ec == asio::ssl::error::stream_truncated ||
                         ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0 &&
                          (step.ec == asio::error::broken_pipe || step.ec == asio::error::connection_reset));
  if (step.next == Next::Failed && !peer_gone) co_return rt::err(rt::IoError::from_error_code(step.ec));
  co_return rt::ok_status;
}

void TlsTransport::break_writing() {
  const std::lock_guard lock(write_lock_);
  write_broken_ = true;
}

}  // namespace zelpor::ws
