// A connection's two lives: first OpenSSL's, which seals and opens every
// record through the socket BIO below; then, for a TLS 1.3 connection
// with one of our suites, the records', sealed and opened here with the
// connection's traffic secrets once OpenSSL's state is freed.
//
//   state         records sealed by   ssl_    take_over_  records_  read-ahead
//   ------------  ------------------  ------  ----------  --------  ----------
//   handshake     OpenSSL             set     set         null      off
//   established   OpenSSL             set     set         null      off
//   taken over    Records (here)      freed   null        set       (none)
//   OpenSSL's     OpenSSL             set     null        null      on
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

#include "ws/tls_transport.h"

#include <sys/ioctl.h>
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
#include "runtime/lent_buffer.h"
#include "ws/transport_adapter.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using SocketEnd = TlsTransport::SocketEnd;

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

int socket_bio_read(BIO* bio, char* into, int len) {
  SocketEnd& end = socket_end_of(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(end.fd, into, static_cast<size_t>(len), 0);
    if (n > 0) {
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

// The TLS library's error for a fault met in a record, as its own reads
// report it.
error_code ssl_reason_code(int reason) {
  return {static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)), asio::error::get_ssl_category()};
}

error_code fault_code(RecordFault fault) {
  switch (fault) {
    case RecordFault::BadRecordMac:
      return ssl_reason_code(SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
    case RecordFault::RecordOverflow:
      return ssl_reason_code(SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
    case RecordFault::UnexpectedRecord:
      return ssl_reason_code(SSL_R_UNEXPECTED_RECORD);
    case RecordFault::UnexpectedMessage:
      return ssl_reason_code(SSL_R_UNEXPECTED_MESSAGE);
    case RecordFault::BadKeyUpdate:
      return ssl_reason_code(SSL_R_BAD_KEY_UPDATE);
    case RecordFault::RecordTooSmall:
      return ssl_reason_code(SSL_R_RECORD_TOO_SMALL);
    case RecordFault::TooManyWarningAlerts:
      return ssl_reason_code(SSL_R_TOO_MANY_WARN_ALERTS);
    case RecordFault::InternalError:
      break;
  }
  return ssl_reason_code(ERR_R_INTERNAL_ERROR);
}

// What one non-blocking recv brought.
struct Received {
  std::size_t n = 0;
  bool eof = false;
  int os_error = 0;
};

Received receive_some(int fd, uint8_t* into, std::size_t room) {
  for (;;) {
    const ssize_t n = ::recv(fd, into, room, 0);
    if (n > 0) return {static_cast<std::size_t>(n)};
    if (n == 0) return {0, true};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {};
    return {0, false, errno};
  }
}

// Bytes of at most one record held between calls, in a block lent by the
// thread's spares. The block is kept for the next record while records
// flow and given back when the connection goes quiet.
struct HeldBytes {
  rt::LentBuffer block{kMaxRecord};
  uint8_t* data = nullptr;
  std::size_t capacity = 0;  // the bytes this hold is made to reach
  std::size_t begin = 0;
  std::size_t end = 0;

  bool empty() const noexcept { return begin == end; }
  std::size_t size() const noexcept { return end - begin; }
  uint8_t* at() const noexcept { return data + begin; }
  void make(std::size_t room) {
    if (!data) data = block.get().data();
    capacity = room;
    begin = end = 0;
  }
  void hold(const uint8_t* from, std::size_t n, std::size_t room) {
    make(room);
    std::memcpy(data, from, n);
    end = n;
  }
  // Nothing held; the block stays for the next record.
  void clear() noexcept { capacity = begin = end = 0; }
  void release() noexcept {
    block.give_back();
    data = nullptr;
    capacity = begin = end = 0;
  }
};

constexpr uint8_t kAlertLevelWarning = 1;

// A write's records go out this many to a send: a message of 64 KiB with
// its frame header (four whole records and a few bytes) goes in one.
constexpr std::size_t kRecordsPerSend = 5;
// A KeyUpdate's record: its header, the message, the type byte and the tag.
constexpr std::size_t kKeyUpdateRecordLength =
    kRecordHeaderLength + kHandshakeHeaderLength + 1 + 1 + kAeadTagLength;
// A record of data at its largest: its header, the data, the type byte and
// the tag.
constexpr std::size_t kLargestDataRecord = kRecordHeaderLength + kMaxPlaintext + 1 + kAeadTagLength;
// The block a write seals its records into before a send, with room for a
// KeyUpdate before each of them: the reader may take the peer's request
// for one again while the records of a send are sealed.
constexpr std::size_t kSealedBlock = kRecordsPerSend * (kKeyUpdateRecordLength + kLargestDataRecord);
constexpr uint8_t kAlertLevelFatal = 2;

// A read's or a wait's end of the stream, with or without close_notify, is
// Ok(0); anything else is the error.
rt::Result<std::size_t, rt::IoError> read_outcome(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t{0};
  return rt::err(rt::IoError::from_error_code(ec));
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

struct TlsTransport::Records {
  TrafficKeys read;
  TrafficKeys write;
  HeldBytes partial;               // the start of a record not all arrived
  HeldBytes plain;                 // data opened and not yet read
  std::vector<uint8_t> handshake;  // a handshake message begun in an earlier record
  // The AEAD context that opens the peer's records, kept while they come and
  // given back when the reader's wait finds nothing.
  std::unique_ptr<RecordCipher> opener;
  // The AEAD context that seals ours, kept as long as the opener is.
  std::unique_ptr<RecordCipher> sealer;
  bool read_closed = false;  // close_notify, the end of the stream, or a fault met
  // Under write_lock_: the opener is held (else the sealer goes at the end
  // of a write), the peer asked for our KeyUpdate, and our close_notify is
  // sent.
  bool opener_held = false;
  bool update_owed = false;
  bool close_sent = false;
  // Toward the TLS library's limits: empty records in a row, and warning
  // alerts with no record of data or handshake between them.
  unsigned empty_records = 0;
  unsigned warning_alerts = 0;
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
  SSL_CTX_set_keylog_callback(context, on_key_log);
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
      end_{socket_.native_handle(), 0, false, ClientHelloSplit(split_client_hello), {}, false, {}, {}},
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

// Marks a write going on for as long as it runs (or until it is unwound).
// At its start, once the records are taken over, it says whether writing
// is still open: the reader's fatal alert is either sent before it (and
// the write fails) or not while it runs. At its end the sealing context
// goes when the reader's wait found the peer quiet: an idle connection
// keeps its keys only.
struct TlsTransport::WriteInFlight {
  explicit WriteInFlight(TlsTransport& t) : transport(t) {
    const std::lock_guard lock(transport.write_lock_);
    transport.write_in_flight_ = true;
    open = !transport.write_broken_ && !(transport.records_ && transport.records_->close_sent);
  }
  ~WriteInFlight() {
    const std::lock_guard lock(transport.write_lock_);
    transport.write_in_flight_ = false;
    if (transport.records_ && !transport.records_->opener_held) transport.records_->sealer.reset();
  }
  WriteInFlight(const WriteInFlight&) = delete;
  WriteInFlight& operator=(const WriteInFlight&) = delete;
  TlsTransport& transport;
  bool open = true;
};

// Writing is over when a write or a send ends (or is unwound) before
// `done` is set.
struct TlsTransport::WriteGivenUp {
  TlsTransport& transport;
  bool done = false;
  ~WriteGivenUp() {
    if (!done) transport.break_writing();
  }
};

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

// Records sealed and opened here, after the take-over.

// A fault in what the peer sent: reading ends with the TLS library's error
// for it, and the peer is told with a fatal alert when nothing is half
// sent.
void TlsTransport::fail_records(RecordFault fault) {
  Records& r = *records_;
  ERR_clear_error();  // nothing of this connection is left for the thread's next TLS call
  end_records(fault_code(fault));
  const std::lock_guard lock(write_lock_);
  if (write_in_flight_ || write_broken_ || r.close_sent) return;
  write_broken_ = true;
  RecordCipher sealer(true);
  const std::array<uint8_t, 2> alert{kAlertLevelFatal, alert_of(fault)};
  const std::array<std::span<const uint8_t>, 1> pieces{alert};
  std::array<uint8_t, kRecordHeaderLength + 2 + 1 + kAeadTagLength> record{};
  if (const auto length = sealer.seal(r.write, kContentAlert, pieces, record.data()))
    (void)::send(end_.fd, record.data(), *length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Reading ends: at the end of the stream (`ec` eof or stream_truncated)
// the next read returns 0, else the error.
void TlsTransport::end_records(error_code ec) {
  Records& r = *records_;
  note_failure("read", ec);
  r.read_closed = true;
  r.partial.release();
  r.handshake = {};
  if (!met_) met_ = read_outcome(ec);
}

// The handshake messages of one record: tickets are passed over (the
// session was kept before the take-over), a KeyUpdate renews the read keys
// and, when asked, owes the peer ours before our next data.
bool TlsTransport::take_handshake(std::span<const uint8_t> content) {
  Records& r = *records_;
  const PostHandshakeMessages read = read_post_handshake(r.handshake, content);
  if (read.fault) {
    fail_records(*read.fault);
    return false;
  }
  if (!read.key_update) return true;
  if (!r.read.update()) {
    fail_records(RecordFault::InternalError);
    return false;
  }
  if (read.update_requested) {
    const std::lock_guard lock(write_lock_);
    r.update_owed = true;
  }
  return true;
}

// The TLS library's limits on records without data, counted as it counts
// them: an empty record of any type, and a warning alert (user_canceled at
// any level); a record with content other than an alert starts the alerts'
// count again.
std::optional<RecordFault> TlsTransport::count_toward_limits(Records& r, uint8_t type,
                                                             std::span<const uint8_t> content) {
  if (content.empty()) {
    if (++r.empty_records > kMaxEmptyRecords) return RecordFault::RecordTooSmall;
    return std::nullopt;
  }
  r.empty_records = 0;
  if (type != kContentAlert) {
    r.warning_alerts = 0;
    return std::nullopt;
  }
  if (content.size() == 2 && (content[0] == kAlertLevelWarning || content[1] == kAlertUserCanceled) &&
      ++r.warning_alerts == kMaxWarningAlerts)
    return RecordFault::TooManyWarningAlerts;
  return std::nullopt;
}

// Opens one whole record in place and acts on its content; application
// data is moved to `plaintext_at` and counted in `plaintext`. False when
// reading ended.
bool TlsTransport::open_record(RecordCipher& opener, std::span<uint8_t> record, uint8_t* plaintext_at,
                               std::size_t& plaintext) {
  Records& r = *records_;
  RecordFault fault = RecordFault::InternalError;
  const auto opened = opener.open(r.read, record, fault);
  if (!opened) {
    fail_records(fault);
    return false;
  }
  const std::span<const uint8_t> content{record.data() + kRecordHeaderLength, opened->length};
  if (!r.handshake.empty() && opened->type != kContentHandshake) {
    fail_records(RecordFault::UnexpectedMessage);
    return false;
  }
  if (const auto past_limit = count_toward_limits(r, opened->type, content)) {
    fail_records(*past_limit);
    return false;
  }
  switch (opened->type) {
    case kContentApplicationData:
      std::memmove(plaintext_at, content.data(), content.size());
      plaintext += content.size();
      return true;
    case kContentHandshake:
      if (content.empty()) {
        fail_records(RecordFault::UnexpectedMessage);
        return false;
      }
      return take_handshake(content);
    case kContentAlert:
      if (content.size() != 2) {
        fail_records(RecordFault::UnexpectedMessage);
        return false;
      }
      if (content[1] == kAlertUserCanceled) return true;
      if (content[1] == kAlertCloseNotify)
        end_records(asio::error::eof);
      else
        end_records(ssl_reason_code(SSL_AD_REASON_OFFSET + content[1]));
      return false;
    default:
      fail_records(RecordFault::UnexpectedMessage);
      return false;
  }
}

// Opens the whole records at the front of `area` (`have` bytes), moving
// their data to its front. The bytes taken and the data's length.
std::size_t TlsTransport::open_records(RecordCipher& opener, uint8_t* area, std::size_t have,
                                       std::size_t& plaintext) {
  std::size_t used = 0;
  while (have - used >= kRecordHeaderLength) {
    RecordFault fault = RecordFault::InternalError;
    const auto length = record_length(area + used, fault);
    if (!length) {
      fail_records(fault);
      return used;
    }
    if (have - used < *length) break;
    const bool going_on = open_record(opener, {area + used, *length}, area + plaintext, plaintext);
    used += *length;
    if (!going_on) break;
  }
  return used;
}

// A recv that brought nothing: the end of the stream or the socket's error
// ends reading.
void TlsTransport::end_by_socket(bool eof, int os_error) {
  if (eof)
    end_records(asio::ssl::error::stream_truncated);
  else if (os_error != 0)
    end_records({os_error, boost::system::system_category()});
}

// What has arrived, into the reader's buffer when a whole record fits
// there (else through a block of our own): the records in it opened, their
// data at the front of `into` (`taken` bytes) and what does not fit held,
// a record begun held in a block sized to it. drained_ when the socket
// gave less than there was room for: nothing more had arrived.
TlsTransport::Intake TlsTransport::take_in(asio::mutable_buffer into, std::size_t& taken) {
  Records& r = *records_;
  taken = 0;
  std::unique_ptr<uint8_t[]> own;
  uint8_t* area = static_cast<uint8_t*>(into.data());
  std::size_t room = into.size();
  if (room < kMaxRecord) {
    own.reset(new uint8_t[kMaxRecord]);
    area = own.get();
    room = kMaxRecord;
  }
  std::size_t have = r.partial.size();
  if (have > 0) std::memcpy(area, r.partial.at(), have);
  r.partial.clear();
  const Received got = receive_some(end_.fd, area + have, room - have);
  drained_ = got.n < room - have;
  have += got.n;

  std::size_t plaintext = 0;
  const std::size_t used = open_records(read_opener(), area, have, plaintext);
  if (!r.read_closed && used < have) {
    RecordFault fault = RecordFault::InternalError;
    const std::size_t left = have - used;
    const auto whole = left >= kRecordHeaderLength ? record_length(area + used, fault) : std::nullopt;
    r.partial.hold(area + used, left, whole ? *whole : kRecordHeaderLength);
  }
  if (got.n == 0 && !r.read_closed) end_by_socket(got.eof, got.os_error);
  if (plaintext > 0) {
    if (own) {
      taken = std::min(plaintext, into.size());
      std::memcpy(into.data(), area, taken);
      if (plaintext > taken) r.plain.hold(area + taken, plaintext - taken, plaintext - taken);
    } else {
      taken = plaintext;
    }
    return Intake::Ready;
  }
  if (met_) return Intake::Ready;
  return got.n == 0 ? Intake::Blocked : Intake::More;
}

RecordCipher& TlsTransport::read_opener() {
  Records& r = *records_;
  if (!r.opener) {
    r.opener = std::make_unique<RecordCipher>(false);
    const std::lock_guard lock(write_lock_);
    r.opener_held = true;
  }
  return *r.opener;
}

// The reader's wait once the records are taken over: nullopt when a read
// would not wait now, else what the socket must be waited for.
std::optional<asio::socket_base::wait_type> TlsTransport::records_readable_step() {
  Records& r = *records_;
  while (r.plain.empty() && !met_ && !r.read_closed) {
    // A transfer: the read opens the records in place. When the last read
    // emptied the socket, a record begun since is left to come whole.
    const bool drained = std::exchange(drained_, false);
    if (whole_record_arrived()) return std::nullopt;
    if (!drained && take_in_one_record() != Intake::Blocked) continue;
    // Quiet, unless a record is coming in part by part: the connection
    // then waits with its keys only.
    if (r.partial.empty()) {
      r.opener.reset();
      r.partial.release();
      r.plain.release();
      const std::lock_guard lock(write_lock_);
      r.opener_held = false;
      if (!write_in_flight_) r.sealer.reset();
    }
    return asio::socket_base::wait_read;
  }
  return std::nullopt;
}

// As the wait on the strand does, on the caller's thread: an end of the
// stream or an error met while waiting is kept for the read.
Task<rt::Status<rt::IoError>> TlsTransport::wait_records_readable() {
  for (;;) {
    std::optional<asio::socket_base::wait_type> wait;
    {
      const std::lock_guard lock(read_lock_);
      wait = records_readable_step();
    }
    if (!wait) break;
    // Awaited here rather than through wait_socket: an idle connection
    // keeps one frame less while it waits.
    auto [ec] = co_await socket_.async_wait(*wait, asio::as_tuple(asio::use_awaitable));
    co_await rt::unwind_if_cancelled(ec);
    if (ec) {
      const std::lock_guard lock(read_lock_);
      met_ = read_outcome(ec);
      break;
    }
  }
  waited_.store(true, std::memory_order_release);
  co_return rt::ok_status;
}

// Whether the record begun (held in part, or at the front of the socket's
// queue) has all arrived, so that a read opens it at once in the reader's
// buffer, with the records behind it. A header no record has counts too:
// the read fails it at once.
bool TlsTransport::whole_record_arrived() {
  Records& r = *records_;
  int queued = 0;
  if (::ioctl(end_.fd, FIONREAD, &queued) != 0 || queued <= 0) return false;
  std::array<uint8_t, kRecordHeaderLength> header{};
  const std::size_t held = std::min(r.partial.size(), header.size());
  if (held > 0) std::memcpy(header.data(), r.partial.at(), held);
  if (held < header.size()) {
    const ssize_t n = ::recv(end_.fd, header.data() + held, header.size() - held, MSG_PEEK | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(header.size() - held)) return false;
  }
  RecordFault fault = RecordFault::InternalError;
  const auto length = record_length(header.data(), fault);
  return !length || r.partial.size() + static_cast<std::size_t>(queued) >= *length;
}

// The next record alone, read into a block sized to it (its header first),
// for a reader that waits with no buffer of its own.
TlsTransport::Intake TlsTransport::take_in_one_record() {
  Records& r = *records_;
  if (r.partial.capacity == 0) {
    // Nothing is held while nothing arrives.
    std::array<uint8_t, kRecordHeaderLength> header{};
    const Received got = receive_some(end_.fd, header.data(), header.size());
    if (got.n == 0) {
      end_by_socket(got.eof, got.os_error);
      return met_ ? Intake::Ready : Intake::Blocked;
    }
    r.partial.hold(header.data(), got.n, kRecordHeaderLength);
  }
  for (;;) {
    if (r.partial.end == r.partial.capacity) {
      if (r.partial.capacity > kRecordHeaderLength) break;
      RecordFault fault = RecordFault::InternalError;
      const auto whole = record_length(r.partial.at(), fault);
      if (!whole) {
        fail_records(fault);
        return Intake::Ready;
      }
      std::array<uint8_t, kRecordHeaderLength> header{};
      std::memcpy(header.data(), r.partial.at(), header.size());
      r.partial.hold(header.data(), header.size(), *whole);
    }
    const Received got =
        receive_some(end_.fd, r.partial.data + r.partial.end, r.partial.capacity - r.partial.end);
    if (got.n == 0) {
      end_by_socket(got.eof, got.os_error);
      return met_ ? Intake::Ready : Intake::Blocked;
    }
    r.partial.end += got.n;
  }
  // The record is opened in its block, which then holds its data; the
  // block of the data read before takes the next record.
  std::swap(r.plain, r.partial);
  r.partial.clear();
  HeldBytes& record = r.plain;
  std::size_t plaintext = 0;
  open_record(read_opener(), {record.data, record.end}, record.data, plaintext);
  record.begin = 0;
  record.end = plaintext;
  return plaintext > 0 || met_ ? Intake::Ready : Intake::More;
}

std::size_t TlsTransport::deliver_held(asio::mutable_buffer into) {
  Records& r = *records_;
  const std::size_t n = std::min(into.size(), r.plain.size());
  std::memcpy(into.data(), r.plain.at(), n);
  r.plain.begin += n;
  if (r.plain.empty()) r.plain.clear();
  return n;
}

std::optional<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_records_now(
    asio::mutable_buffer buffer) {
  Records& r = *records_;
  for (;;) {
    if (!r.plain.empty()) {
      const std::size_t n = deliver_held(buffer);
      waited_.store(!r.plain.empty() || met_, std::memory_order_release);
      return n;
    }
    if (met_) {
      auto met = std::move(*met_);
      met_.reset();
      return met;
    }
    if (r.read_closed || buffer.size() == 0) return std::size_t{0};
    std::size_t taken = 0;
    const Intake intake = take_in(buffer, taken);
    if (taken > 0) {
      // While records keep coming (the socket filled the buffer), the next
      // read goes ahead without a wait.
      waited_.store(!r.plain.empty() || met_ || r.read_closed || !drained_, std::memory_order_release);
      return taken;
    }
    if (intake == Intake::Blocked) return std::nullopt;
  }
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_records(asio::mutable_buffer buffer) {
  waited_.store(false, std::memory_order_release);
  for (;;) {
    std::optional<rt::Result<std::size_t, rt::IoError>> now;
    {
      const std::lock_guard lock(read_lock_);
      now = read_records_now(buffer);
    }
    if (now) co_return std::move(*now);
    const error_code ec = co_await wait_socket(asio::socket_base::wait_read);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
}

// Seals one record into `out`: its length, or nullopt (writing is then
// broken).
std::optional<std::size_t> TlsTransport::seal_record(uint8_t type,
                                                     std::span<const std::span<const uint8_t>> pieces,
                                                     RecordCipher& sealer, uint8_t* out) {
  const auto length = sealer.seal(records_->write, type, pieces, out);
  if (!length) {
    ERR_clear_error();
    break_writing();
  }
  return length;
}

void TlsTransport::break_writing() {
  const std::lock_guard lock(write_lock_);
  write_broken_ = true;
}

// Sends `length` sealed bytes whole, waiting for room as the socket asks
// (until `deadline`, when given).
Task<error_code> TlsTransport::send_sealed(const uint8_t* out, std::size_t length, WriteDeadline* deadline) {
  // Until the records are out whole: a send given up half way (an error,
  // the deadline, the caller's cancellation) leaves writing broken.
  WriteGivenUp half_sent{*this};
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(end_.fd, out + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return error_code(errno, boost::system::system_category());
    if (const error_code ec = co_await wait_socket_by(asio::socket_base::wait_write, deadline)) co_return ec;
  }
  half_sent.done = true;
  co_return error_code{};
}

Task<error_code> TlsTransport::send_record(uint8_t type, std::span<const std::span<const uint8_t>> pieces,
                                           RecordCipher& sealer, uint8_t* out) {
  const auto length = seal_record(type, pieces, sealer, out);
  if (!length) co_return fault_code(RecordFault::InternalError);
  co_return co_await send_sealed(out, *length, nullptr);
}

// One record of data sealed at `out` + `sealed`, behind the KeyUpdate the
// peer asked for when one is owed (the write keys are renewed after it):
// at most one before each record, however many requests came meanwhile.
error_code TlsTransport::seal_data_record(std::span<const std::span<const uint8_t>> pieces,
                                          RecordCipher& sealer, uint8_t* out, std::size_t& sealed) {
  Records& r = *records_;
  if (take_update_owed()) {
    static constexpr std::array<uint8_t, 5> kKeyUpdate{kHandshakeKeyUpdate, 0, 0, 1, kKeyUpdateNotRequested};
    const std::array<std::span<const uint8_t>, 1> update{kKeyUpdate};
    const auto length = seal_record(kContentHandshake, update, sealer, out + sealed);
    if (!length) return fault_code(RecordFault::InternalError);
    sealed += *length;
    if (!r.write.update()) {
      break_writing();
      return fault_code(RecordFault::InternalError);
    }
  }
  const auto length = seal_record(kContentApplicationData, pieces, sealer, out + sealed);
  if (!length) return fault_code(RecordFault::InternalError);
  sealed += *length;
  return {};
}

bool TlsTransport::take_update_owed() {
  const std::lock_guard lock(write_lock_);
  return std::exchange(records_->update_owed, false);
}

Task<rt::Status<rt::IoError>> TlsTransport::write_records(std::span<const asio::const_buffer> buffers,
                                                          WriteDeadline* deadline) {
  Records& r = *records_;
  const WriteInFlight in_flight(*this);
  if (!in_flight.open) co_return rt::err(rt::IoError::from_error_code(asio::error::broken_pipe));
  std::size_t total = 0;
  for (const auto& buffer : buffers) total += buffer.size();
  if (total == 0) co_return rt::ok_status;
  // Up to kRecordsPerSend records go out in one call from a block lent for
  // the write.
  rt::LentBuffer block(kSealedBlock);
  uint8_t* const out = block.get().data();
  if (!r.sealer) r.sealer = std::make_unique<RecordCipher>(true);
  RecordCipher& sealer = *r.sealer;
  std::array<std::span<const uint8_t>, 16> pieces;
  std::size_t count = 0;
  std::size_t gathered = 0;
  std::size_t sealed = 0;   // bytes of records sealed and not yet sent
  std::size_t batched = 0;  // records of data among them
  for (const auto& buffer : buffers) {
    const auto* at = static_cast<const uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      const std::size_t take = std::min(left, kMaxPlaintext - gathered);
      pieces[count++] = {at, take};
      gathered += take;
      at += take;
      left -= take;
      if (gathered < kMaxPlaintext && count < pieces.size()) continue;
      if (const error_code ec = seal_data_record({pieces.data(), count}, sealer, out, sealed))
        co_return rt::err(rt::IoError::from_error_code(ec));
      count = gathered = 0;
      if (++batched < kRecordsPerSend) continue;
      const error_code ec = co_await send_sealed(out, sealed, deadline);
      if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
      sealed = batched = 0;
    }
  }
  if (count > 0)
    if (const error_code ec = seal_data_record({pieces.data(), count}, sealer, out, sealed))
      co_return rt::err(rt::IoError::from_error_code(ec));
  if (sealed > 0) {
    const error_code ec = co_await send_sealed(out, sealed, deadline);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
  co_return rt::ok_status;
}

// close_notify, then the peer's (or the end of its stream); data that
// arrives meanwhile is passed over, as the TLS library does.
Task<rt::Status<rt::IoError>> TlsTransport::shutdown_records() {
  Records& r = *records_;
  {
    const WriteInFlight in_flight(*this);
    if (in_flight.open) {
      static constexpr std::array<uint8_t, 2> kCloseNotify{kAlertLevelWarning, kAlertCloseNotify};
      const std::array<std::span<const uint8_t>, 1> pieces{kCloseNotify};
      std::array<uint8_t, kRecordHeaderLength + 2 + 1 + kAeadTagLength> record{};
      RecordCipher sealer(true);
      if (const error_code ec = co_await send_record(kContentAlert, pieces, sealer, record.data()))
        co_return rt::err(rt::IoError::from_error_code(ec));
      const std::lock_guard lock(write_lock_);
      r.close_sent = true;
    }
  }
  for (;;) {
    Intake intake = Intake::Ready;
    {
      const std::lock_guard lock(read_lock_);
      if (r.read_closed) break;
      r.plain.release();
      intake = take_in_one_record();
      r.plain.release();
    }
    if (intake != Intake::Blocked) continue;
    const error_code ec = co_await wait_socket(asio::socket_base::wait_read);
    if (ec) co_return rt::err(rt::IoError::from_error_code(ec));
  }
  std::optional<rt::IoError> failed;
  {
    const std::lock_guard lock(read_lock_);
    if (met_ && !*met_) failed = met_->error();
  }
  // Once our close_notify is out, a peer that resets the connection ends it
  // too, as on the TLS library's path (shutdown_on_strand): it may close
  // without reading our close_notify.
  if (failed &&
      (failed->kind == rt::IoErrorKind::ConnectionReset || failed->kind == rt::IoErrorKind::BrokenPipe)) {
    const std::lock_guard lock(write_lock_);
    if (r.close_sent) failed.reset();
  }
  if (failed) co_return rt::err(std::move(*failed));
  co_return rt::ok_status;
}

}  // namespace zelpor::ws
