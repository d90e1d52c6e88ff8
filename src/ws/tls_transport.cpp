#include "ws/tls_transport.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

int socket_bio_write(BIO* bio, const char* data, int len) {
  SocketEnd& end = socket_end_of(bio);
  BIO_clear_retry_flags(bio);
  const auto now = end.split.allowed_now({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
  for (;;) {
    const ssize_t n = ::send(end.fd, data, now, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return socket_call_failed(bio, end, BIO_FLAGS_WRITE);
  }
}

int socket_bio_read(BIO* bio, char* into, int len) {
  SocketEnd& end = socket_end_of(bio);
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(end.fd, into, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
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

// A read's or a wait's end of the stream, with or without close_notify, is
// Ok(0); anything else is the error.
rt::Result<std::size_t, rt::IoError> read_outcome(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return std::size_t{0};
  return rt::err(rt::IoError::from_error_code(ec));
}

}  // namespace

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
  return transport;
}

TlsTransport::TlsTransport(asio::ip::tcp::socket socket, SSL* ssl, bool split_client_hello)
    : socket_(std::move(socket)),
      end_{socket_.native_handle(), 0, false, ClientHelloSplit(split_client_hello)},
      ssl_(ssl),
      strand_(asio::make_strand(socket_.get_executor())) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  SSL_set_connect_state(ssl_);
  // Records go out as the writes come; a write the socket cannot take whole
  // is resumed with the same bytes; idle record buffers are given back.
  SSL_set_mode(
      ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // Read what has arrived in one call, not record by record.
  SSL_set_read_ahead(ssl_, 1);
}

TlsTransport::~TlsTransport() { SSL_free(ssl_); }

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

Task<error_code> TlsTransport::wait_socket(asio::socket_base::wait_type type) {
  auto [ec] = co_await socket_.async_wait(type, asio::as_tuple(asio::use_awaitable));
  co_await rt::unwind_if_cancelled(ec);
  co_return ec;
}

template <class Call>
Task<TlsTransport::Step> TlsTransport::drive(Call call) {
  for (;;) {
    Step step = perform(call);
    if (step.next != Next::WaitRead && step.next != Next::WaitWrite) co_return step;
    const auto type =
        step.next == Next::WaitRead ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    if (const error_code ec = co_await wait_socket(type)) co_return Step{Next::Failed, 0, ec};
  }
}

Task<error_code> TlsTransport::handshake() {
  const Step step = co_await drive([this](std::size_t*) { return SSL_do_handshake(ssl_); });
  co_return step.ec;
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_some(asio::mutable_buffer buffer) {
  return detail::run_on_strand(strand_, read_some_on_strand(buffer));
}

Task<rt::Status<rt::IoError>> TlsTransport::wait_readable() {
  return detail::run_on_strand(strand_, wait_readable_on_strand());
}

Task<rt::Status<rt::IoError>> TlsTransport::write_all(std::span<const asio::const_buffer> buffers) {
  return detail::run_on_strand(strand_, write_all_on_strand(buffers));
}

Task<rt::Status<rt::IoError>> TlsTransport::shutdown() {
  return detail::run_on_strand(strand_, shutdown_on_strand());
}

Task<rt::Result<std::size_t, rt::IoError>> TlsTransport::read_some_on_strand(asio::mutable_buffer buffer) {
  waited_.store(false, std::memory_order_release);
  if (met_) {
    auto met = std::move(*met_);
    met_.reset();
    co_return met;
  }
  if (buffer.size() == 0) co_return std::size_t{0};
  const Step step = co_await drive(
      [this, buffer](std::size_t* n) { return SSL_read_ex(ssl_, buffer.data(), buffer.size(), n); });
  if (step.next == Next::Failed) co_return read_outcome(step.ec);
  waited_.store(SSL_pending(ssl_) > 0, std::memory_order_release);
  co_return step.n;
}

Task<rt::Status<rt::IoError>> TlsTransport::wait_readable_on_strand() {
  if (!met_ && SSL_pending(ssl_) == 0) {
    // A peek deciphers what arrives and leaves its data in the TLS library.
    uint8_t byte = 0;
    const Step step =
        co_await drive([this, &byte](std::size_t* n) { return SSL_peek_ex(ssl_, &byte, 1, n); });
    if (step.next == Next::Failed) met_ = read_outcome(step.ec);
  }
  waited_.store(true, std::memory_order_release);
  co_return rt::ok_status;
}

Task<rt::Status<rt::IoError>> TlsTransport::write_all_on_strand(std::span<const asio::const_buffer> buffers) {
  for (const auto& buffer : buffers) {
    const auto* at = static_cast<const uint8_t*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      const Step step =
          co_await drive([this, at, left](std::size_t* n) { return SSL_write_ex(ssl_, at, left, n); });
      if (step.next == Next::Failed) co_return rt::err(rt::IoError::from_error_code(step.ec));
      at += step.n;
      left -= step.n;
    }
  }
  co_return rt::ok_status;
}

Task<rt::Status<rt::IoError>> TlsTransport::shutdown_on_strand() {
  const Step step = co_await drive([this](std::size_t*) {
    const int sent = SSL_shutdown(ssl_);
    return sent == 0 ? SSL_shutdown(ssl_) : sent;
  });
  if (step.next == Next::Failed && step.ec != asio::error::eof &&
      step.ec != asio::ssl::error::stream_truncated)
    co_return rt::err(rt::IoError::from_error_code(step.ec));
  co_return rt::ok_status;
}

}  // namespace zelpor::ws
