// The TLS transport against a TLS server peer run by the test: how it meets
// the ends of its peer's stream, records that arrive a byte at a time, and a
// write the socket cannot take at once while the peer speaks; the take-over
// of the records against OpenSSL's server and GnuTLS's, when it happens and
// the limits it keeps.
#include "ws/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "core/settings.h"
#include "runtime/time.h"
#include "support/child_process.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "test_support.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using ServerStream = ssl::stream<tcp::socket>;

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 131 + 17);
  return b;
}

// The server's side of an exchange: each message read whole and sent back
// after a pause, so that the client has gone quiet (and taken its records
// over) before the answer comes.
void echo_after_pause(ServerStream& stream, std::size_t size) {
  Bytes got(size);
  asio::read(stream, asio::buffer(got));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  asio::write(stream, asio::buffer(got));
}

// The server's side of a warm-up: short messages echoed after a pause until
// the client says, with a first byte 0, that its records are taken over.
void echo_until_taken_over(ServerStream& stream) {
  for (;;) {
    Bytes got(10);
    asio::read(stream, asio::buffer(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    asio::write(stream, asio::buffer(got));
    if (got[0] == 0) return;
  }
}

// One TLS server connection on a thread of its own, blocking: accepts,
// shakes hands as "localhost" and runs `serve`.
class ServerPeer {
 public:
  ServerPeer(ssl::context& context, std::function<void(ServerStream&)> serve, int receive_buffer = 0)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (receive_buffer > 0) acceptor_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    thread_ = std::thread([this, &context, serve = std::move(serve)] {
      ServerStream stream(acceptor_.accept(), context);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      serve(stream);
    });
  }
  ~ServerPeer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Copies between a client and a server, handing the server's bytes to the
// client one byte per TCP segment.
class TricklingForwarder {
 public:
  explicit TricklingForwarder(uint16_t server_port)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, server_port] {
      tcp::socket client = acceptor_.accept();
      tcp::socket server(io_);
      server.connect({asio::ip::make_address("127.0.0.1"), server_port});
      client.set_option(tcp::no_delay(true));
      server.set_option(tcp::no_delay(true));
      std::thread upstream([&] { copy(client, server, 65536); });
      copy(server, client, 1);
      upstream.join();
    });
  }
  ~TricklingForwarder() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void copy(tcp::socket& from, tcp::socket& to, std::size_t piece) {
    std::array<uint8_t, 65536> buffer;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      for (std::size_t at = 0; at < n && !ec; at += piece) {
        asio::write(to, asio::buffer(buffer.data() + at, std::min(piece, n - at)), ec);
        if (piece == 1) std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Copies between a client and a server; once `tamper` is set, flips one
// bit of the hundredth byte the server sends after it (inside a record).
class TamperingForwarder {
 public:
  TamperingForwarder(uint16_t server_port, std::atomic<bool>& tamper)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, server_port, &tamper] {
      tcp::socket client = acceptor_.accept();
      tcp::socket server(io_);
      server.connect({asio::ip::make_address("127.0.0.1"), server_port});
      std::thread upstream([&] { copy(client, server, nullptr); });
      copy(server, client, &tamper);
      upstream.join();
    });
  }
  ~TamperingForwarder() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static void copy(tcp::socket& from, tcp::socket& to, std::atomic<bool>* tamper) {
    std::array<uint8_t, 65536> buffer;
    std::size_t counted = 0;
    bool flipped = false;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = from.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      if (tamper && *tamper && !flipped) {
        if (counted + n > 100) {
          buffer[100 - counted] ^= 0x01;
          flipped = true;
        }
        counted += n;
      }
      asio::write(to, asio::buffer(buffer.data(), n), ec);
      if (ec) break;
    }
    to.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class TlsTransportPeer : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A TLS library preloaded for this program is not the servers' it starts.
    ::unsetenv("LD_PRELOAD");
    certs_ = new test::TestCertificates(test::TestCertificates::make());
  }
  static void TearDownTestSuite() {
    certs_->remove();
    delete certs_;
  }

  void SetUp() override {
    client_context_.load_verify_file(certs_->ca);
    client_context_.set_verify_mode(ssl::verify_peer);
    TlsTransport::prepare_context(client_context_.native_handle());
    server_context_.use_certificate_chain_file(certs_->cert);
    server_context_.use_private_key_file(certs_->key, ssl::context::pem);
  }

  // Connects to `port` and shakes hands as the client of "localhost",
  // resuming `session` when one is given.
  Task<std::unique_ptr<TlsTransport>> connect(uint16_t port, int send_buffer = 0,
                                              SSL_SESSION* session = nullptr) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await socket.async_connect(server, asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    if (send_buffer > 0) socket.set_option(asio::socket_base::send_buffer_size(send_buffer));
    auto tls = TlsTransport::create(std::move(socket), client_context_.native_handle(), false);
    SSL_set_tlsext_host_name(tls->native_handle(), "localhost");
    SSL_set1_host(tls->native_handle(), "localhost");
    if (session) SSL_set_session(tls->native_handle(), session);
    const auto ec = co_await tls->handshake();
    EXPECT_FALSE(ec) << ec.message();
    co_return tls;
  }

  // Reads `size` bytes as a tunnel's reader does: wait holding no buffer,
  // then read what the wait promised.
  static Task<rt::Result<Bytes, rt::IoError>> read_after_waits(Transport& transport, std::size_t size,
                                                               std::size_t buffer_size = 65536) {
    Bytes got;
    Bytes buffer(buffer_size);
    while (got.size() < size) {
      if (!transport.has_waited_input()) {
        auto ready = co_await transport.wait_readable();
        if (!ready) co_return rt::err(std::move(ready).error());
        EXPECT_TRUE(transport.has_waited_input());
      }
      auto n = co_await transport.read_some(
          asio::buffer(buffer.data(), std::min(buffer.size(), size - got.size())));
      if (!n) co_return rt::err(std::move(n).error());
      if (*n == 0) break;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  }

  // The client's side of an exchange with echo_after_pause: the message
  // comes back whole, read with buffers of `buffer_size`.
  static Task<void> exchange(TlsTransport& tls, std::size_t size, std::size_t buffer_size = 65536) {
    co_await exchange_message(tls, pattern(size), buffer_size);
  }
  static Task<void> exchange_message(TlsTransport& tls, const Bytes& message,
                                     std::size_t buffer_size = 65536) {
    const asio::const_buffer out = asio::buffer(message);
    const std::span<const asio::const_buffer> outs{&out, 1};
    auto written = co_await tls.write_all(outs);
    EXPECT_TRUE(written);
    auto echoed = co_await read_after_waits(tls, message.size(), buffer_size);
    EXPECT_TRUE(echoed && *echoed == message)
        << message.size()
        << " bytes: " << (echoed ? std::to_string(echoed->size()) + " came" : echoed.error().to_string());
  }

  // The client's side of echo_until_taken_over: written by the TLS library,
  // answered while quiet, until the records are taken over (the first
  // exchange, unless the machine keeps the client from going quiet before
  // the answer comes).
  static Task<void> warm_up(TlsTransport& tls) {
    for (int round = 0; round < 50; ++round) {
      const bool taken_over = tls.records_taken_over();
      Bytes message = pattern(10);
      message[0] = taken_over ? 0 : 1;
      const asio::const_buffer out = asio::buffer(message);
      const std::span<const asio::const_buffer> outs{&out, 1};
      auto written = co_await tls.write_all(outs);
      EXPECT_TRUE(written);
      auto echoed = co_await read_after_waits(tls, message.size());
      EXPECT_TRUE(echoed && *echoed == message);
      if (taken_over || !echoed) co_return;
    }
    ADD_FAILURE() << "the records were never taken over";
  }

  // A new connection that relays five exchanges of `size` bytes after
  // pauses; its records are taken over (after a warm-up) exactly when
  // `taken_over`.
  void relay_rounds(bool taken_over, std::size_t size) {
    ServerPeer peer(server_context_, [&](ServerStream& stream) {
      if (taken_over) echo_until_taken_over(stream);
      for (int round = 0; round < 5; ++round) echo_after_pause(stream, size);
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(peer.port());
      if (taken_over) co_await warm_up(*tls);
      for (int round = 0; round < 5; ++round) co_await exchange(*tls, size);
      EXPECT_EQ(tls->records_taken_over(), taken_over);
    }());
  }

  // A server context of the test certificate: TLS 1.3 for a connection
  // whose records are to be taken over, else TLS 1.2, which the TLS
  // library keeps.
  static ssl::context server_context_for(bool taken_over) {
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(certs_->cert);
    context.use_private_key_file(certs_->key, ssl::context::pem);
    if (!taken_over) SSL_CTX_set_max_proto_version(context.native_handle(), TLS1_2_VERSION);
    return context;
  }

  static inline test::TestCertificates* certs_ = nullptr;
  ssl::context client_context_{ssl::context::tls_client};
  ssl::context server_context_{ssl::context::tls_server};
  asio::thread_pool pool_{4};
};

// The ends of the peer's stream, met by the TLS library and, once the
// records are taken over, by the transport.
TEST_F(TlsTransportPeer, EndsOfThePeersStream) {
  enum class End { CloseNotify, CloseWithoutNotify, Reset };
  struct Case {
    const char* name;
    End end;
    std::optional<rt::IoErrorKind> error;  // none: the end of the stream, Ok(0)
  } cases[] = {{"close_notify, then FIN", End::CloseNotify, std::nullopt},
               {"FIN without close_notify", End::CloseWithoutNotify, std::nullopt},
               {"reset", End::Reset, rt::IoErrorKind::ConnectionReset}};
  const Bytes last = pattern(300);
  for (const bool taken_over : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (taken_over ? ", taken over" : ""));
      std::promise<void> read_last;
      ServerPeer peer(server_context_, [&](ServerStream& stream) {
        if (taken_over) {
          // No small segment held back for an acknowledgement: the reset
          // must not take the last echo with it.
          stream.lowest_layer().set_option(tcp::no_delay(true));
          echo_until_taken_over(stream);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          asio::write(stream, asio::buffer(last));
          read_last.get_future().wait();
        }
        if (c.end == End::CloseNotify) SSL_shutdown(stream.native_handle());
        if (c.end == End::Reset) stream.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        stream.lowest_layer().close();
      });
      test::run_on(pool_, [&]() -> Task<void> {
        auto tls = co_await connect(peer.port());
        if (taken_over) {
          co_await warm_up(*tls);
        } else {
          auto got = co_await read_after_waits(*tls, last.size());
          EXPECT_TRUE(got && *got == last);
          read_last.set_value();
        }
        // The end is met by the wait and kept for the read, then read again.
        auto readable = co_await tls->wait_readable();
        EXPECT_TRUE(readable);
        EXPECT_TRUE(tls->has_waited_input());
        Bytes buffer(64);
        for (int read = 0; read < 2; ++read) {
          auto end = co_await tls->read_some(asio::buffer(buffer));
          if (c.error) {
            EXPECT_TRUE(!end && end.error().kind == *c.error) << c.name << ", read " << read;
            break;
          }
          EXPECT_TRUE(end && *end == 0u) << c.name << ", read " << read;
        }
      }());
    }
  }
}

// A peer that resets the connection once our close_notify reaches it,
// without reading it, ends the shutdown as well as its own close_notify
// would: with the records taken over and with TLS 1.2 kept by the library.
// The server has read all the client sent before (an echo), so the first
// bytes it waits for are the close_notify.
TEST_F(TlsTransportPeer, APeerThatResetsAfterOurCloseNotifyEndsTheShutdown) {
  for (const bool taken_over : {true, false}) {
    SCOPED_TRACE(taken_over ? "taken over" : "TLS 1.2");
    ssl::context server_context = server_context_for(taken_over);
    ServerPeer peer(server_context, [&](ServerStream& stream) {
      if (taken_over)
        echo_until_taken_over(stream);
      else
        echo_after_pause(stream, 10);
      boost::system::error_code ec;
      stream.lowest_layer().wait(tcp::socket::wait_read, ec);
      stream.lowest_layer().set_option(asio::socket_base::linger(true, 0));
      stream.lowest_layer().close();
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(peer.port());
      if (taken_over)
        co_await warm_up(*tls);
      else
        co_await exchange(*tls, 10);
      EXPECT_EQ(tls->records_taken_over(), taken_over);
      auto closed = co_await tls->shutdown();
      EXPECT_TRUE(closed) << (taken_over ? "taken over: " : "TLS 1.2: ") << closed.error().to_string();
    }());
  }
}

TEST_F(TlsTransportPeer, RecordsArrivingOneByteAtATime) {
  const Bytes message = pattern(20000);  // two records
  ServerPeer peer(server_context_, [&](ServerStream& stream) {
    Bytes got(message.size());
    asio::read(stream, asio::buffer(got));
    asio::write(stream, asio::buffer(got));
    SSL_shutdown(stream.native_handle());
  });
  TricklingForwarder forwarder(peer.port());
  test::run_on(pool_, [&]() -> Task<void> {
    auto tls = co_await connect(forwarder.port());
    const asio::const_buffer out = asio::buffer(message);
    const std::span<const asio::const_buffer> outs{&out, 1};
    auto written = co_await tls->write_all(outs);
    EXPECT_TRUE(written);
    auto echoed = co_await read_after_waits(*tls, message.size());
    EXPECT_TRUE(echoed && *echoed == message);
    Bytes rest(16);
    auto end = co_await tls->read_some(asio::buffer(rest));
    EXPECT_TRUE(end && *end == 0);
  }());
}

// A write far bigger than the socket buffers waits for room while the
// reader goes on: the peer's message is read before the peer takes any of
// the write. Also once the records are taken over, when the reader and the
// writer run on threads of their own: the peer then asks for a KeyUpdate
// while the write waits, which the reader takes in and the writer answers
// before its next record.
TEST_F(TlsTransportPeer, BigWriteWaitsForRoomWhileTheReaderGoesOn) {
  for (const bool taken_over : {false, true}) {
    SCOPED_TRACE(taken_over ? "taken over" : "kept by the library");
    const Bytes big = pattern(4 << 20);
    const Bytes ping = pattern(100);
    std::promise<void> reader_got_ping;
    Bytes received;
    ServerPeer peer(
        server_context_,
        [&](ServerStream& stream) {
          if (taken_over) echo_until_taken_over(stream);
          asio::write(stream, asio::buffer(ping));
          reader_got_ping.get_future().wait();
          if (taken_over) {
            EXPECT_EQ(SSL_key_update(stream.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
            EXPECT_EQ(SSL_do_handshake(stream.native_handle()), 1);
          }
          received.resize(big.size());
          asio::read(stream, asio::buffer(received));
          asio::write(stream, asio::buffer(ping));
        },
        65536);
    test::run_on(pool_, [&]() -> Task<void> {
      std::shared_ptr<TlsTransport> tls = co_await connect(peer.port(), 65536);
      if (taken_over) co_await warm_up(*tls);
      EXPECT_EQ(tls->records_taken_over(), taken_over);
      auto write_big = [](std::shared_ptr<TlsTransport> tls,
                          const Bytes& big) -> Task<rt::Status<rt::IoError>> {
        const asio::const_buffer out = asio::buffer(big);
        const std::span<const asio::const_buffer> outs{&out, 1};
        co_return co_await tls->write_all(outs);
      };
      auto write = asio::co_spawn(pool_, test::optional_of(write_big(tls, big)), asio::use_future);
      auto first = co_await read_after_waits(*tls, ping.size());
      EXPECT_TRUE(first && *first == ping);
      EXPECT_EQ(write.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
      reader_got_ping.set_value();
      auto second = co_await read_after_waits(*tls, ping.size());
      EXPECT_TRUE(second && *second == ping);
      const auto written = write.get();
      EXPECT_TRUE(written && *written);
    }());
    EXPECT_TRUE(received == big);
  }
}

// A write with a deadline: one the socket takes at once succeeds even with
// its deadline already past; one that waits for room longer than its
// deadline (the server not reading) gives up with TimedOut. Both with the
// records taken over and with TLS 1.2 kept by the library.
TEST_F(TlsTransportPeer, AWriteGivesUpAtItsDeadlineOnlyWhileItWaitsForRoom) {
  for (const bool taken_over : {true, false}) {
    SCOPED_TRACE(taken_over ? "taken over" : "TLS 1.2");
    ssl::context server_context = server_context_for(taken_over);
    std::promise<void> client_done;
    ServerPeer peer(
        server_context,
        [&](ServerStream& stream) {
          if (taken_over) echo_until_taken_over(stream);
          echo_after_pause(stream, 10);
          client_done.get_future().wait();
        },
        65536);
    test::run_on(pool_, [&]() -> Task<void> {
      std::shared_ptr<TlsTransport> tls = co_await connect(peer.port(), 65536);
      if (taken_over) co_await warm_up(*tls);
      EXPECT_EQ(tls->records_taken_over(), taken_over);
      const Bytes small = pattern(10);
      const asio::const_buffer small_out = asio::buffer(small);
      const std::span<const asio::const_buffer> small_outs{&small_out, 1};
      auto at_once = co_await tls->write_all_by(small_outs, rt::Clock::now() - std::chrono::seconds(1));
      EXPECT_TRUE(at_once && *at_once);
      auto echoed = co_await read_after_waits(*tls, small.size());
      EXPECT_TRUE(echoed && *echoed == small);
      const Bytes big = pattern(16 << 20);
      const asio::const_buffer big_out = asio::buffer(big);
      const std::span<const asio::const_buffer> big_outs{&big_out, 1};
      auto stalled = co_await tls->write_all_by(big_outs, rt::Clock::now() + std::chrono::milliseconds(300));
      EXPECT_FALSE(stalled);
      client_done.set_value();
    }());
  }
}

// Once quiet after the handshake, a connection's records are sealed and
// opened by the transport: messages of many records both ways, read with a
// buffer that holds whole records and with small ones, and records that
// arrive a byte at a time, come through whole.
TEST_F(TlsTransportPeer, TakenOverRecordsCarryDataBothWays) {
  struct Case {
    const char* name;
    std::size_t buffer_size;
    bool trickled;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"whole records into the reader's buffer", 65536, false, {1, 100, 16384, 16385, 100000, 1 << 20}},
      {"small reads", 100, false, {1, 100, 16384, 16385, 100000, 1 << 20}},
      {"a byte at a time", 65536, true, {1, 100, 16385}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerPeer peer(server_context_, [&](ServerStream& stream) {
      echo_until_taken_over(stream);
      for (const std::size_t size : c.sizes) echo_after_pause(stream, size);
    });
    std::optional<TricklingForwarder> forwarder;
    if (c.trickled) forwarder.emplace(peer.port());
    test::run_on(pool_, [&]() -> Task<void> {
      const uint16_t port = forwarder ? forwarder->port() : peer.port();
      auto tls = co_await connect(port);
      co_await warm_up(*tls);
      EXPECT_EQ(tls->native_handle(), nullptr);
      for (const std::size_t size : c.sizes) co_await exchange(*tls, size, c.buffer_size);
      auto closed = co_await tls->shutdown();
      EXPECT_TRUE(closed);
    }());
  }
}

// The three suites of TLS 1.3 with AEADs of ours are taken over; another
// suite and TLS 1.2 stay with the TLS library.
TEST_F(TlsTransportPeer, SuitesTakenOverAndSuitesLeftWithTheLibrary) {
  struct Case {
    const char* suite;  // TLS 1.3 suite the server insists on, or null for TLS 1.2
    bool taken_over;
  } cases[] = {{"TLS_AES_128_GCM_SHA256", true},
               {"TLS_AES_256_GCM_SHA384", true},
               {"TLS_CHACHA20_POLY1305_SHA256", true},
               {"TLS_AES_128_CCM_SHA256", false},
               {nullptr, false}};
  SSL_CTX_set_ciphersuites(client_context_.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
                           "TLS_AES_128_CCM_SHA256");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite ? c.suite : "TLS 1.2");
    ssl::context server_context(ssl::context::tls_server);
    server_context.use_certificate_chain_file(certs_->cert);
    server_context.use_private_key_file(certs_->key, ssl::context::pem);
    if (c.suite)
      SSL_CTX_set_ciphersuites(server_context.native_handle(), c.suite);
    else
      SSL_CTX_set_max_proto_version(server_context.native_handle(), TLS1_2_VERSION);
    ServerPeer peer(server_context, [&](ServerStream& stream) {
      if (c.taken_over) echo_until_taken_over(stream);
      for (const std::size_t size : {10, 30000, 10}) echo_after_pause(stream, size);
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(peer.port());
      if (c.taken_over) co_await warm_up(*tls);
      for (const std::size_t size : {10, 30000, 10}) co_await exchange(*tls, size);
      EXPECT_EQ(tls->records_taken_over(), c.taken_over);
    }());
  }
}

// The server renews its keys after the take-over, asking for ours or not:
// its data is read with its new keys, and when asked the client sends its
// KeyUpdate before its next data, which the server reads with our new keys.
TEST_F(TlsTransportPeer, ServerKeyUpdateAfterTheTakeOver) {
  for (const int request : {SSL_KEY_UPDATE_NOT_REQUESTED, SSL_KEY_UPDATE_REQUESTED}) {
    SCOPED_TRACE(request);
    ServerPeer peer(server_context_, [&](ServerStream& stream) {
      echo_until_taken_over(stream);
      for (int round = 0; round < 2; ++round) {
        Bytes got(1000);
        asio::read(stream, asio::buffer(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(SSL_key_update(stream.native_handle(), request), 1);
        asio::write(stream, asio::buffer(got));
      }
      echo_after_pause(stream, 50000);
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(peer.port());
      co_await warm_up(*tls);
      co_await exchange(*tls, 1000);
      co_await exchange(*tls, 1000);
      co_await exchange(*tls, 50000);
    }());
  }
}

// After the take-over the client's close_notify reaches the peer, and its
// answer ends the shutdown.
TEST_F(TlsTransportPeer, CloseNotifyAfterTheTakeOver) {
  bool server_saw_close_notify = false;
  {
    ServerPeer peer(server_context_, [&](ServerStream& stream) {
      echo_until_taken_over(stream);
      Bytes rest(16);
      boost::system::error_code ec;
      stream.read_some(asio::buffer(rest), ec);
      server_saw_close_notify = ec == asio::error::eof;
      SSL_shutdown(stream.native_handle());
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(peer.port());
      co_await warm_up(*tls);
      auto closed = co_await tls->shutdown();
      EXPECT_TRUE(closed);
    }());
  }
  EXPECT_TRUE(server_saw_close_notify);
}

// A record changed on its way after the take-over fails its tag: the read
// fails as the TLS library's reads fail, and the peer is told.
TEST_F(TlsTransportPeer, TamperedRecordAfterTheTakeOverFails) {
  std::atomic<bool> tamper{false};
  std::string server_error;
  std::optional<ServerPeer> peer;
  peer.emplace(server_context_, [&](ServerStream& stream) {
    echo_until_taken_over(stream);
    Bytes got(1000);
    asio::read(stream, asio::buffer(got));
    tamper = true;
    asio::write(stream, asio::buffer(got));
    boost::system::error_code ec;
    stream.read_some(asio::buffer(got), ec);
    server_error = ec.message();
  });
  std::optional<TamperingForwarder> forwarder;
  forwarder.emplace(peer->port(), tamper);
  test::StderrCapture log;
  test::run_on(pool_, [&]() -> Task<void> {
    auto tls = co_await connect(forwarder->port());
    co_await warm_up(*tls);
    const Bytes message = pattern(1000);
    const asio::const_buffer out = asio::buffer(message);
    const std::span<const asio::const_buffer> outs{&out, 1};
    auto written = co_await tls->write_all(outs);
    EXPECT_TRUE(written);
    auto got = co_await read_after_waits(*tls, message.size());
    EXPECT_FALSE(got);
    if (!got) {
      EXPECT_NE(got.error().to_string().find("bad record mac"), std::string::npos) << got.error().to_string();
    }
  }());
  // The tunnel's failure is logged once, with the TLS error.
  const std::string logged = log.text();
  const std::string line = "TLS tunnel to 127.0.0.1:" + std::to_string(forwarder->port()) + ": read failed: ";
  const auto at = logged.find(line);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("bad record mac", at), std::string::npos) << logged;
  forwarder.reset();
  peer.reset();
  EXPECT_NE(server_error.find("bad record mac"), std::string::npos) << server_error;
}

// The session the server's ticket gave before the take-over resumes the
// next connection, whose records are taken over in turn.
TEST_F(TlsTransportPeer, SessionsResumeAfterATakeOver) {
  static SSL_SESSION* kept = nullptr;
  SSL_CTX_set_session_cache_mode(client_context_.native_handle(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // A copy is kept, as the engine's session cache does: the connection's
  // own session is marked spent when the connection is dropped unclosed.
  SSL_CTX_sess_set_new_cb(client_context_.native_handle(), [](SSL*, SSL_SESSION* session) {
    if (kept) SSL_SESSION_free(kept);
    kept = SSL_SESSION_dup(session);
    return 0;
  });
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    ServerPeer peer(server_context_, [&](ServerStream& stream) {
      echo_until_taken_over(stream);
      echo_after_pause(stream, 20000);
    });
    test::run_on(pool_, [&]() -> Task<void> {
      SSL_SESSION* resumed = connection == 0 ? nullptr : kept;
      auto tls = co_await connect(peer.port(), 0, resumed);
      EXPECT_EQ(SSL_session_reused(tls->native_handle()), connection == 0 ? 0 : 1);
      co_await warm_up(*tls);
      co_await exchange(*tls, 20000);
    }());
    ASSERT_NE(kept, nullptr);
  }
  SSL_SESSION_free(kept);
  kept = nullptr;
}

// The take-over is gated on the OpenSSL releases it is tested with: 3.0.x.
// With the library that runs, a quiet connection is taken over when the
// gate lets it, and otherwise stays with the TLS library, which relays.
class TlsRecordTakeOver : public TlsTransportPeer {};

TEST_F(TlsRecordTakeOver, OnlyWithTheOpenSslReleasesItIsTestedWith) {
  struct Case {
    unsigned long version;
    bool taken_over;
  } cases[] = {{0x1010117fUL, false},  // 1.1.1w
               {0x30000000UL, true},   // 3.0.0
               {0x30000130UL, true},   // 3.0.19
               {0x300000f0UL, true},   // 3.0.15
               {0x30100000UL, false},  // 3.1.0
               {0x30200010UL, false},  // 3.2.1
               {0x40000000UL, false}};
  for (const auto& c : cases)
    EXPECT_EQ(TlsTransport::take_over_tested_with(c.version), c.taken_over) << std::hex << c.version;

  const bool tested = TlsTransport::take_over_tested_with(OpenSSL_version_num());
  SCOPED_TRACE(OpenSSL_version(OPENSSL_VERSION));
  relay_rounds(tested, 30000);
}

// With the engine's setting off, quiet TLS 1.3 connections stay with the
// TLS library; the connections made after it is on again are taken over.
TEST_F(TlsTransportPeer, SettingOffLeavesConnectionsWithTheLibrary) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    core::set_tls_record_take_over(enabled);
    relay_rounds(enabled, 100);
  }
  core::set_tls_record_take_over(true);
}

// A TLS 1.3 server that shakes hands through OpenSSL, sends no ticket, and
// then writes its records itself, sealed with its traffic secret from the
// key log: what a relay may send that OpenSSL's server never does. It reads
// the client's records whole without opening them.
class SealingServer {
 public:
  using Serve = std::function<void(SealingServer&)>;
  SealingServer(const test::TestCertificates& certs, Serve serve)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    SSL_CTX* ctx = context_.native_handle();
    context_.use_certificate_chain_file(certs.cert);
    context_.use_private_key_file(certs.key, ssl::context::pem);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_keylog_callback(ctx, [](const SSL* ssl, const char* line) {
      std::array<uint8_t, SSL3_RANDOM_SIZE> random{};
      SSL_get_client_random(ssl, random.data(), random.size());
      static_cast<SealingServer*>(SSL_get_ex_data(ssl, server_index()))
          ->secrets_.take_key_log_line(line, random);
    });
    thread_ = std::thread([this, serve = std::move(serve)] {
      ServerStream stream(acceptor_.accept(), context_);
      SSL_set_ex_data(stream.native_handle(), server_index(), this);
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec || !keys_.derive(kTlsAes128GcmSha256, secrets_.server.bytes(), 0)) return;
      socket_ = &stream.next_layer();
      serve(*this);
    });
  }
  ~SealingServer() { thread_.join(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  void send(uint8_t type, const Bytes& content) {
    Bytes record(kRecordHeaderLength + content.size() + 1 + kAeadTagLength);
    const std::array<std::span<const uint8_t>, 1> pieces{content};
    const auto length = sealer_.seal(keys_, type, pieces, record.data());
    ASSERT_TRUE(length);
    boost::system::error_code ec;
    asio::write(*socket_, asio::buffer(record.data(), *length), ec);
  }
  // The length of the content the client's next record carries (its type
  // byte and tag taken off), or nullopt at the end of its stream.
  std::optional<std::size_t> next_record_content() {
    std::array<uint8_t, kRecordHeaderLength> header{};
    boost::system::error_code ec;
    asio::read(*socket_, asio::buffer(header), ec);
    if (ec) return std::nullopt;
    Bytes body((std::size_t{header[3]} << 8) | header[4]);
    asio::read(*socket_, asio::buffer(body), ec);
    if (ec || body.size() < 1 + kAeadTagLength) return std::nullopt;
    return body.size() - 1 - kAeadTagLength;
  }
  // Resets the connection: what the client has not read is lost.
  void reset() {
    boost::system::error_code ec;
    socket_->set_option(asio::socket_base::linger(true, 0), ec);
    socket_->close(ec);
  }

 private:
  // The server's slot on its connection (asio keeps its own in the
  // connection's application data).
  static int server_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  ssl::context context_{ssl::context::tls_server};
  ApplicationSecrets secrets_;
  TrafficKeys keys_;
  RecordCipher sealer_{true};
  tcp::socket* socket_ = nullptr;
  std::thread thread_;
};

// A relay that sends data and a fatal alert and then resets the
// connection: the TLS library has read the alert with the data (the reader
// reads ahead) and meets it after the reset, when the socket no longer
// tells its peer. The tunnel's failure names the relay by the address it
// was connected to.
TEST_F(TlsTransportPeer, AFailureMetAfterAResetNamesTheRelay) {
  core::set_tls_record_take_over(false);
  std::atomic<bool> both_sent{false}, read_ahead{false}, reset{false};
  std::optional<SealingServer> server;
  server.emplace(*certs_, [&](SealingServer& s) {
    s.send(kContentApplicationData, Bytes{'h', 'e', 'l', 'l', 'o'});
    s.send(kContentAlert, Bytes{2, 40});  // fatal handshake_failure
    both_sent = true;
    while (!read_ahead) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.reset();
    reset = true;
  });
  test::StderrCapture log;
  test::run_on(pool_, [&]() -> Task<void> {
    auto tls = co_await connect(server->port());
    while (!both_sent) co_await rt::sleep_until(rt::Clock::now() + std::chrono::milliseconds(5));
    co_await rt::sleep_until(rt::Clock::now() + std::chrono::milliseconds(100));
    auto hello = co_await read_after_waits(*tls, 5);
    EXPECT_TRUE(hello && hello->size() == 5);
    EXPECT_TRUE(SSL_has_pending(tls->native_handle())) << "the alert was not read ahead";
    read_ahead = true;
    while (!reset) co_await rt::sleep_until(rt::Clock::now() + std::chrono::milliseconds(5));
    co_await rt::sleep_until(rt::Clock::now() + std::chrono::milliseconds(100));
    auto got = co_await read_after_waits(*tls, 1);
    EXPECT_FALSE(got);
  }());
  const std::string logged = log.text();
  const std::string line = "TLS tunnel to 127.0.0.1:" + std::to_string(server->port()) + ": read failed: ";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  server.reset();
  core::set_tls_record_take_over(true);
}

// After the take-over, the TLS library's limits on records without data
// still hold: at most 32 empty records in a row, fewer than 5 warning alerts
// with no data between them. A relay past them is refused with an
// unexpected_message alert, as OpenSSL refuses it.
TEST_F(TlsTransportPeer, LimitsOnRecordsWithoutDataAfterTheTakeOver) {
  const Bytes data{'x'};
  const Bytes empty;
  const Bytes user_canceled{1, kAlertUserCanceled};
  const Bytes user_canceled_fatal{2, kAlertUserCanceled};
  struct Record {
    uint8_t type;
    const Bytes& content;
    int times;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    std::size_t data;   // bytes read before the end
    const char* error;  // what the read then fails with, or null
  } cases[] = {
      {"32 empty records, then data",
       {{kContentApplicationData, empty, 32}, {kContentApplicationData, data, 1}},
       1,
       nullptr},
      {"33 empty records", {{kContentApplicationData, empty, 33}}, 0, "record too small"},
      {"data between runs of empty records",
       {{kContentApplicationData, empty, 32},
        {kContentApplicationData, data, 1},
        {kContentApplicationData, empty, 32},
        {kContentApplicationData, data, 1}},
       2,
       nullptr},
      {"4 warning alerts, then data",
       {{kContentAlert, user_canceled, 4}, {kContentApplicationData, data, 1}},
       1,
       nullptr},
      {"5 warning alerts", {{kContentAlert, user_canceled, 5}}, 0, "too many warn alerts"},
      {"user_canceled at the fatal level counts too",
       {{kContentAlert, user_canceled, 2}, {kContentAlert, user_canceled_fatal, 3}},
       0,
       "too many warn alerts"},
      {"an empty record does not end a run of alerts",
       {{kContentAlert, user_canceled, 4},
        {kContentApplicationData, empty, 1},
        {kContentAlert, user_canceled, 1}},
       0,
       "too many warn alerts"},
      {"data ends a run of alerts",
       {{kContentAlert, user_canceled, 4},
        {kContentApplicationData, data, 1},
        {kContentAlert, user_canceled, 4},
        {kContentApplicationData, data, 1}},
       2,
       nullptr},
  };
  constexpr std::size_t kQuiet = 10;        // a client message while the TLS library keeps the records
  constexpr std::size_t kTakenOver = 20;    // once they are taken over
  constexpr std::size_t kAlertContent = 2;  // the client's fatal alert
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::size_t> after;
    std::optional<SealingServer> server;
    server.emplace(*certs_, [&](SealingServer& s) {
      // The server speaks first: the client sends nothing that the TLS
      // library's handshake could have read on.
      s.send(kContentApplicationData, data);
      for (;;) {
        const auto message = s.next_record_content();
        if (message != kQuiet) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.send(kContentApplicationData, data);
      }
      for (const Record& r : c.records)
        for (int i = 0; i < r.times; ++i) s.send(r.type, r.content);
      after = s.next_record_content();
    });
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(server->port());
      auto first = co_await read_after_waits(*tls, data.size());
      EXPECT_TRUE(first && *first == data);
      for (int round = 0; round < 50; ++round) {
        const bool taken_over = tls->records_taken_over();
        const Bytes message = pattern(taken_over ? kTakenOver : kQuiet);
        const asio::const_buffer out = asio::buffer(message);
        const std::span<const asio::const_buffer> outs{&out, 1};
        auto written = co_await tls->write_all(outs);
        EXPECT_TRUE(written);
        if (taken_over) break;
        auto answer = co_await read_after_waits(*tls, data.size());
        EXPECT_TRUE(answer && *answer == data);
      }
      EXPECT_TRUE(tls->records_taken_over());
      auto got = co_await read_after_waits(*tls, c.data);
      EXPECT_TRUE(got && got->size() == c.data);
      if (c.error) {
        auto end = co_await read_after_waits(*tls, 1);
        EXPECT_FALSE(end);
        if (!end) {
          EXPECT_NE(end.error().to_string().find(c.error), std::string::npos) << end.error().to_string();
        }
      } else {
        auto closed = co_await tls->shutdown();
        EXPECT_TRUE(closed);
      }
    }());
    server.reset();
    // The client's last record: its fatal alert, or its close_notify.
    EXPECT_EQ(after, kAlertContent);
  }
}

// A reader's wait given up at once (a time limit of zero), just as a
// record with nothing for the reader arrives, ends: a cancellation that
// reaches the transport after the socket's wait is over, with its record
// not yet taken in, has no socket wait left to end, and must still end the
// reader's wait rather than let it wait on. Each round is a connection
// whose server sends an empty record as soon as it has shaken hands, so
// the record arrives about when the client starts to wait. The TLS library
// keeps the records (the take-over off), so the wait is the one on the
// strand.
TEST_F(TlsTransportPeer, AWaitGivenUpAsARecordWithoutDataArrivesEnds) {
  core::set_tls_record_take_over(false);
  constexpr int kRounds = 400;
  std::atomic<int> round{0};
  auto client = asio::co_spawn(
      pool_,
      [&]() -> Task<void> {
        for (; round < kRounds; ++round) {
          SealingServer server(*certs_, [](SealingServer& s) {
            s.send(kContentApplicationData, Bytes{});
            s.next_record_content();  // until the client's stream ends
          });
          auto tls = co_await connect(server.port());
          // Whether the wait saw the record or was given up first does not
          // matter here, only that it ends.
          [[maybe_unused]] auto waited = co_await rt::timeout(std::chrono::seconds(0), tls->wait_readable());
        }
      },
      asio::use_future);
  const bool ended = client.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "a wait went on after it was given up, in round " << round.load();
  if (ended)
    client.get();
  else
    pool_.stop();  // the wait that went on is abandoned with the pool
  core::set_tls_record_take_over(true);
}

// Whether something accepts connections on the loopback port, tried for a
// generous while. The port lies in the range the system picks local ports
// from, so while nothing listens a connect may pick that very port and meet
// itself (TCP's simultaneous open): such a connection proves nothing.
bool listening(uint16_t port) {
  asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec && socket.local_endpoint(ec) != socket.remote_endpoint(ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A line of `size` letters and its newline: what gnutls-serv's echo mode,
// which answers line by line, sends back unchanged.
Bytes text_line(std::size_t size) {
  Bytes line(size, '\n');
  for (std::size_t i = 0; i + 1 < size; ++i) line[i] = static_cast<uint8_t>('a' + (i * 7) % 26);
  return line;
}

// The take-over against a second TLS implementation: gnutls-serv echoes
// what it reads, with each TLS 1.3 suite taken over once the client goes
// quiet; its tickets are passed over and data of many records crosses both
// ways.
TEST_F(TlsTransportPeer, TakenOverRecordsAgainstGnutls) {
  const char* suites[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};
  for (const char* suite : suites) {
    SCOPED_TRACE(suite);
    uint16_t port = 0;
    {
      tcp::acceptor probe(pool_, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    // What it echoes, it also prints: its output goes nowhere.
    test::ChildProcess server(
        {"/bin/sh", "-c",
         "exec gnutls-serv --echo --crlf --quiet --disable-client-cert --port=" + std::to_string(port) +
             " --x509certfile='" + certs_->cert + "' --x509keyfile='" + certs_->key +
             "' --priority=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + suite + " >/dev/null 2>&1"});
    ASSERT_TRUE(listening(port)) << "gnutls-serv did not start";
    test::run_on(pool_, [&]() -> Task<void> {
      auto tls = co_await connect(port);
      for (int round = 0; round < 50 && !tls->records_taken_over(); ++round) {
        co_await exchange_message(*tls, text_line(16));
        // A wait with nothing on its way, as a relay's between messages:
        // the quiet moment the take-over needs, which a slow client may
        // never see while the echo is already back each time it looks.
        auto quiet = co_await rt::timeout(std::chrono::milliseconds(50), tls->wait_readable());
        EXPECT_FALSE(quiet) << "gnutls-serv sent what it was not asked for";
      }
      EXPECT_TRUE(tls->records_taken_over());
      for (const std::size_t size : {1, 100, 16384, 16385, 100000, 1 << 20})
        co_await exchange_message(*tls, text_line(size));
    }());
  }
}

// A TLS 1.3 server that renews its keys and asks for the client's while
// data flows both ways, echoing what it reads: tests/relay's key-update
// forwarder (OpenSSL's server, asking after every `every` bytes it sends,
// `burst` times in a row, or once at once after the handshake), or
// gnutls-serv, which asks when a line "**REHANDSHAKE**" comes (and answers
// it with a line of its own instead of its echo). GnuTLS refuses more than
// eight KeyUpdates a second from its peer (too many handshake packets), and
// the client answers each request with one, so gnutls-serv is asked at most
// every 150 ms.
enum class Peer { OpenSsl, Gnutls };
// The first request comes once the server has sent this much, after the
// warm-up; then one after every `every` bytes.
constexpr std::size_t k64KiB = 64 * 1024;
enum class Suite { Aes128Gcm, Aes256Gcm, Chacha20Poly1305 };
// Who is to seal and open the records once the connection is quiet.
enum class Records {
  KeptBySetting,  // the engine's setting off: the TLS library
  TakenOver,      // the transport, where the gate lets it (else the library)
  GivenUpEarly,   // the server's KeyUpdate comes before the take-over: the library
};

// A suite's name for OpenSSL and for GnuTLS's priority string.
struct SuiteNames {
  const char* openssl;
  const char* gnutls;
};

SuiteNames names_of(Suite s) {
  switch (s) {
    case Suite::Aes128Gcm:
      return {"TLS_AES_128_GCM_SHA256", "AES-128-GCM"};
    case Suite::Aes256Gcm:
      return {"TLS_AES_256_GCM_SHA384", "AES-256-GCM"};
    case Suite::Chacha20Poly1305:
      break;
  }
  return {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"};
}

struct KeyUpdateCase {
  const char* name;
  Peer peer;
  Records records;
  Suite suite;
  std::size_t every;  // bytes the server sends between its requests
  int burst;          // requests in a row (OpenSSL's server)
  // With an unread relay's flood, the records of 64 bytes the reader reads
  // at most.
  std::size_t flood_records = 0;
};

std::ostream& operator<<(std::ostream& os, const KeyUpdateCase& c) { return os << c.name; }

class TlsKeyUpdates : public TlsTransportPeer, public testing::WithParamInterface<KeyUpdateCase> {
 protected:
  // Starts the row's server, OpenSSL's with `extra` options; its port.
  uint16_t start_server(const std::vector<std::string>& extra = {}) {
    const KeyUpdateCase& c = GetParam();
    if (c.peer == Peer::OpenSsl) {
      std::vector<std::string> argv = {ZELPOR_KEY_UPDATE_FORWARDER,
                                       "--echo",
                                       "--port",
                                       "0",
                                       "--cert",
                                       certs_->cert,
                                       "--key",
                                       certs_->key,
                                       "--suites",
                                       names_of(c.suite).openssl,
                                       "--every",
                                       std::to_string(c.every),
                                       "--first",
                                       std::to_string(k64KiB),
                                       "--burst",
                                       std::to_string(c.burst)};
      if (c.records == Records::GivenUpEarly) argv.push_back("--at-start");
      argv.insert(argv.end(), extra.begin(), extra.end());
      server_.emplace(argv);
      EXPECT_TRUE(server_->wait_stdout_line()) << server_->err();
      const std::string ready = "forwarder ready port=";
      const auto at = server_->out().find(ready);
      return at == std::string::npos
                 ? 0
                 : static_cast<uint16_t>(std::stoi(server_->out().substr(at + ready.size())));
    }
    const uint16_t port = test::free_port();
    server_.emplace(std::vector<std::string>{
        "/bin/sh", "-c",
        "exec gnutls-serv --echo --crlf --quiet --disable-client-cert --port=" + std::to_string(port) +
            " --x509certfile='" + certs_->cert + "' --x509keyfile='" + certs_->key +
            "' --priority=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + names_of(c.suite).gnutls +
            " >/dev/null 2>&1"});
    EXPECT_TRUE(listening(port)) << "gnutls-serv did not start";
    return port;
  }

  // Whether the row's connection is to be taken over with the TLS library
  // that runs.
  static bool taken_over_expected() {
    return GetParam().records == Records::TakenOver &&
           TlsTransport::take_over_tested_with(OpenSSL_version_num());
  }

  // Short exchanges, each followed by a quiet wait as a relay's between
  // messages, until the records are taken over (when expected) or for a
  // few rounds in which they would have been.
  static Task<void> settle(TlsTransport& tls, bool take_over) {
    for (int round = 0; round < (take_over ? 50 : 5); ++round) {
      if (take_over && tls.records_taken_over()) break;
      co_await exchange_message(tls, text_line(16));
      auto quiet = co_await rt::timeout(std::chrono::milliseconds(50), tls.wait_readable());
      EXPECT_FALSE(quiet) << "the server sent what it was not asked for";
    }
    EXPECT_EQ(tls.records_taken_over(), take_over);
  }

  // Connects to the row's relay, which stops reading after
  // kFloodReadsFirst bytes, with a small send buffer (the kernel takes few
  // of the KeyUpdates), settles, and sends `last`: the rest of what the
  // relay reads, and more.
  Task<std::shared_ptr<TlsTransport>> connect_to_unread_relay(uint16_t port, const Bytes& last) {
    std::shared_ptr<TlsTransport> tls = co_await connect(port, 4096);
    co_await settle(*tls, taken_over_expected());
    const asio::const_buffer last_out = asio::buffer(last);
    const std::span<const asio::const_buffer> last_outs{&last_out, 1};
    auto sent = co_await tls->write_all(last_outs);
    EXPECT_TRUE(sent);
    co_return tls;
  }

  std::optional<test::ChildProcess> server_;
};

// While the client writes lines from one thread (of 256 KiB, more records
// than a taken-over writer seals for one send; 64 KiB to gnutls-serv) and
// reads their echo on another, the server asks again and again for the client's
// KeyUpdate: every line comes back whole, in order, and the connection then
// still carries a last exchange and closes. With the records kept by the TLS
// library (the engine's setting off, a take-over given up, or a library the
// take-over is not tested with), OpenSSL answers each request with the next
// record it writes; once the records are taken over, the transport does.
// gnutls-serv answers each "**REHANDSHAKE**" line, after its KeyUpdate,
// with the line "Successfully executed command".
TEST_P(TlsKeyUpdates, EveryLineComesBackWhileTheServerAsksForKeyUpdates) {
  const KeyUpdateCase& c = GetParam();
  const bool asking = c.peer == Peer::Gnutls;
  const std::size_t line_size = asking ? k64KiB : 4 * k64KiB;
  const std::size_t lines = asking ? 16 : 32;
  core::set_tls_record_take_over(c.records != Records::KeptBySetting);
  const uint16_t port = start_server();
  ASSERT_NE(port, 0) << server_->err();
  SSL_CTX_set_ciphersuites(client_context_.native_handle(), names_of(c.suite).openssl);
  const Bytes line = text_line(line_size);
  const std::string ask = "**REHANDSHAKE**\n";
  const std::string done = "Successfully executed command\n";
  Bytes expected;
  for (std::size_t i = 0; i < lines; ++i) {
    expected.insert(expected.end(), line.begin(), line.end());
    if (asking) expected.insert(expected.end(), done.begin(), done.end());
  }
  test::run_on(pool_, [&]() -> Task<void> {
    std::shared_ptr<TlsTransport> tls = co_await connect(port);
    co_await settle(*tls, taken_over_expected());
    // Each write is given a generous while, so that a reader that failed
    // (and no longer takes the echo the server waits to send) ends the
    // writer too. A request is a write of its own: a record of its own.
    auto write_lines = [](std::shared_ptr<TlsTransport> tls, const Bytes& line, std::string_view ask,
                          std::size_t lines, bool asking) -> Task<std::string> {
      const asio::const_buffer out[] = {asio::buffer(line), asio::buffer(ask.data(), ask.size())};
      auto asked_at = rt::Clock::now() - std::chrono::seconds(1);
      for (std::size_t i = 0; i < lines * 2; ++i) {
        if (i % 2 == 1 && !asking) continue;
        if (i % 2 == 1) {
          co_await rt::sleep_until(asked_at + std::chrono::milliseconds(150));
          asked_at = rt::Clock::now();
        }
        const std::span<const asio::const_buffer> outs{&out[i % 2], 1};
        auto written = co_await tls->write_all_by(outs, rt::Clock::now() + std::chrono::seconds(30));
        if (!written) co_return "timed out after " + std::to_string(i / 2) + " lines";
        if (!*written) co_return written->error().to_string();
      }
      co_return "";
    };
    auto write = asio::co_spawn(pool_, test::optional_of(write_lines(tls, line, ask, lines, asking)),
                                asio::use_future);
    auto echoed = co_await read_after_waits(*tls, expected.size());
    EXPECT_TRUE(echoed) << echoed.error().to_string();
    if (echoed) {
      const auto wrong = std::mismatch(echoed->begin(), echoed->end(), expected.begin(), expected.end());
      EXPECT_TRUE(wrong.first == echoed->end() && wrong.second == expected.end())
          << "the echo differs from byte " << (wrong.first - echoed->begin()) << " of " << expected.size();
    }
    const auto written = write.get();
    EXPECT_EQ(written, "");
    co_await exchange_message(*tls, text_line(100));
    EXPECT_EQ(tls->records_taken_over(), taken_over_expected());
    auto closed = co_await tls->shutdown();
    EXPECT_TRUE(closed) << closed.error().to_string();
  }());
  core::set_tls_record_take_over(true);
}

using P = Peer;
using R = Records;
using S = Suite;

const KeyUpdateCase kKeyUpdateCases[] = {
    {"OpenSslKeptBySettingAes128", P::OpenSsl, R::KeptBySetting, S::Aes128Gcm, k64KiB, 1},
    {"OpenSslKeptBySettingChacha", P::OpenSsl, R::KeptBySetting, S::Chacha20Poly1305, k64KiB, 1},
    {"OpenSslGivenUpEarlyAes256", P::OpenSsl, R::GivenUpEarly, S::Aes256Gcm, k64KiB, 1},
    {"OpenSslTakenOverAes128", P::OpenSsl, R::TakenOver, S::Aes128Gcm, k64KiB, 1},
    // Sixteen requests in a row after every record: the client's reader takes
    // several while one write seals the records of one send.
    {"OpenSslFloodKeptBySettingAes128", P::OpenSsl, R::KeptBySetting, S::Aes128Gcm, 1, 16},
    {"OpenSslFloodTakenOverAes128", P::OpenSsl, R::TakenOver, S::Aes128Gcm, 1, 16},
    {"OpenSslFloodTakenOverChacha", P::OpenSsl, R::TakenOver, S::Chacha20Poly1305, 1, 16},
    {"GnutlsKeptBySettingAes128", P::Gnutls, R::KeptBySetting, S::Aes128Gcm, k64KiB, 1},
    {"GnutlsTakenOverAes256", P::Gnutls, R::TakenOver, S::Aes256Gcm, k64KiB, 1},
};

INSTANTIATE_TEST_SUITE_P(Servers, TlsKeyUpdates, testing::ValuesIn(kKeyUpdateCases),
                         [](const testing::TestParamInfo<KeyUpdateCase>& info) { return info.param.name; });

// A relay that reads the first bytes of the connection and then nothing,
// and sends without pause, asking for the client's KeyUpdate sixteen times
// after every record: the reader takes in the relay's data only as far as
// the socket takes the KeyUpdates that answer it, so what the transport
// holds of them never passes its bound (once the records are taken over it
// owes at most one, sent with its next data). A write then gives up at its
// deadline, which leaves writing broken: a later write fails at once rather
// than follow half a message, and the close sends no close_notify. A next
// connection relays.
class TlsKeyUpdateFloods : public TlsKeyUpdates {};

// The relay reads this much, then nothing.
constexpr std::size_t kFloodReadsFirst = 2000;
// The relay's records of data in the flood.
constexpr std::size_t kFloodRecord = 64;

TEST_P(TlsKeyUpdateFloods, TheReaderHoldsLittleAndTheTunnelEndsByItsLimits) {
  const KeyUpdateCase& c = GetParam();
  core::set_tls_record_take_over(c.records != Records::KeptBySetting);
  const uint16_t port = start_server(
      {"--stop-reading-after", std::to_string(kFloodReadsFirst), "--flood", std::to_string(kFloodRecord)});
  ASSERT_NE(port, 0) << server_->err();
  SSL_CTX_set_ciphersuites(client_context_.native_handle(), names_of(c.suite).openssl);
  test::run_on(pool_, [&]() -> Task<void> {
    const Bytes last = text_line(kFloodReadsFirst);
    std::shared_ptr<TlsTransport> tls = co_await connect_to_unread_relay(port, last);
    const asio::const_buffer last_out = asio::buffer(last);
    const std::span<const asio::const_buffer> last_outs{&last_out, 1};
    // Read as a tunnel's reader does, a little slower than the relay sends
    // (as one whose client takes its time), so that the socket stays
    // readable, until the reader stops taking in (the socket does not take
    // its KeyUpdates) or enough came.
    std::size_t taken = 0;
    std::size_t most_unsent = 0;
    std::size_t reads = 0;
    Bytes buffer(65536);
    while (taken < c.flood_records * kFloodRecord) {
      if (!tls->has_waited_input()) {
        auto ready = co_await rt::timeout(std::chrono::seconds(3), tls->wait_readable());
        if (!ready) break;
        EXPECT_TRUE(*ready) << ready->error().to_string();
      }
      auto n = co_await tls->read_some(asio::buffer(buffer));
      EXPECT_TRUE(n && *n > 0) << (n ? "the end of the stream" : n.error().to_string());
      if (!n || *n == 0) co_return;
      taken += *n;
      most_unsent = std::max(most_unsent, tls->unsent_bytes());
      if (++reads % 8 == 0) co_await rt::sleep_until(rt::Clock::now() + std::chrono::milliseconds(1));
    }
    // At most the KeyUpdates of one read past the bound: those of a record
    // buffer full of requests.
    EXPECT_LE(most_unsent, TlsTransport::kMostUnsentWhileReading + 64 * 1024) << taken << " bytes taken";
    EXPECT_GT(taken, kFloodReadsFirst);
    EXPECT_EQ(tls->records_taken_over(), taken_over_expected());
    // The relay takes nothing: a write larger than the socket's buffers
    // gives up at its deadline, and writing is broken from then on.
    const Bytes big = pattern(16 * 1024 * 1024);
    const asio::const_buffer big_out = asio::buffer(big);
    const std::span<const asio::const_buffer> big_outs{&big_out, 1};
    auto written = co_await tls->write_all_by(big_outs, rt::Clock::now() + std::chrono::seconds(2));
    EXPECT_FALSE(written) << "the write did not time out";
    auto later = co_await tls->write_all_by(last_outs, rt::Clock::now() + std::chrono::seconds(30));
    EXPECT_TRUE(later && !*later) << "a write after the one given up half way went on";
  }());
  server_.reset();
  core::set_tls_record_take_over(true);
  // A next connection relays.
  relay_rounds(TlsTransport::take_over_tested_with(OpenSSL_version_num()), 70000);
}

// A reader that keeps the records with the TLS library stops taking in
// once the socket no longer takes its KeyUpdates, long before 4 MiB; a
// taken-over one never holds back (it holds at most one record and one
// KeyUpdate owed), and a few thousand records, each followed by sixteen
// requests, show it as well as any number.
const KeyUpdateCase kFloodCases[] = {
    {"KeptBySettingAes128", P::OpenSsl, R::KeptBySetting, S::Aes128Gcm, 1, 16, 65536},
    {"TakenOverAes128", P::OpenSsl, R::TakenOver, S::Aes128Gcm, 1, 16, 4096},
    {"TakenOverChacha", P::OpenSsl, R::TakenOver, S::Chacha20Poly1305, 1, 16, 4096},
};

INSTANTIATE_TEST_SUITE_P(UnreadRelays, TlsKeyUpdateFloods, testing::ValuesIn(kFloodCases),
                         [](const testing::TestParamInfo<KeyUpdateCase>& info) { return info.param.name; });

// A relay that reads the first bytes of the connection and then nothing,
// and sends KeyUpdate requests back to back with no data between them:
// each call of the TLS library reads only a share of them, so the reader's
// wait (which finds no data) still ends when its caller gives up, what the
// transport holds of the KeyUpdates that answer them stays within its
// bound while the socket takes none, and the relay's connection ends with
// the transport's. A next connection relays.
class TlsKeyUpdateRequestFloods : public TlsKeyUpdates {};

// Waits of the reader during the flood, each given up after a while; a
// reader that keeps its records with the TLS library goes on until what it
// holds has passed its bound (on a busy machine the relay's requests come
// slowly), for a minute at most.
constexpr int kRequestFloodWaits = 10;
constexpr auto kRequestFloodLongest = std::chrono::seconds(60);

TEST_P(TlsKeyUpdateRequestFloods, TheReaderReturnsAndHoldsLittle) {
  const KeyUpdateCase& c = GetParam();
  core::set_tls_record_take_over(c.records != Records::KeptBySetting);
  const uint16_t port = start_server({"--stop-reading-after", std::to_string(kFloodReadsFirst),
                                      "--requests-only", "--receive-buffer", "65536"});
  ASSERT_NE(port, 0) << server_->err();
  SSL_CTX_set_ciphersuites(client_context_.native_handle(), names_of(c.suite).openssl);
  test::run_on(pool_, [&]() -> Task<void> {
    const Bytes last = text_line(kFloodReadsFirst);
    std::shared_ptr<TlsTransport> tls = co_await connect_to_unread_relay(port, last);
    // The echo of what the relay read last, then requests only: waits and
    // reads given up, one after another (a taken-over reader's wait ends
    // with a whole record, its read then waits for data).
    std::size_t echoed = 0;
    std::size_t most_unsent = 0;
    Bytes buffer(65536);
    const bool kept = !taken_over_expected();
    const auto give_up = std::chrono::steady_clock::now() + kRequestFloodLongest;
    const auto waiting = [&](int quiet) {
      if (quiet < kRequestFloodWaits) return true;
      return kept && most_unsent <= TlsTransport::kMostUnsentWhileReading &&
             std::chrono::steady_clock::now() < give_up;
    };
    for (int quiet = 0; waiting(quiet); ++quiet) {
      auto ready = co_await rt::timeout(std::chrono::milliseconds(300), tls->wait_readable());
      most_unsent = std::max(most_unsent, tls->unsent_bytes());
      if (!ready) continue;
      EXPECT_TRUE(*ready) << ready->error().to_string();
      auto n = co_await rt::timeout(std::chrono::milliseconds(300), tls->read_some(asio::buffer(buffer)));
      if (!n) continue;
      EXPECT_TRUE(*n && **n > 0) << (*n ? "the end of the stream" : n->error().to_string());
      if (!*n || **n == 0) co_return;
      echoed += **n;
      EXPECT_LE(echoed, kFloodReadsFirst) << "the reader found data where only requests came";
      if (echoed > kFloodReadsFirst) co_return;
    }
    // At most the KeyUpdates of one read past the bound.
    EXPECT_LE(most_unsent, TlsTransport::kMostUnsentWhileReading + 64 * 1024);
    EXPECT_EQ(tls->records_taken_over(), taken_over_expected());
  }());
  // The transport is gone with its socket: the relay's next request meets
  // the reset, and it reports the requests it sent, more than the bound's
  // worth of answers when the library keeps the records.
  EXPECT_TRUE(server_->wait_stderr("asked for")) << server_->err();
  static const std::regex asked("asked for ([0-9]+) KeyUpdates");
  std::smatch m;
  if (std::regex_search(server_->err(), m, asked) && !taken_over_expected()) {
    EXPECT_GT(std::stoul(m[1]), TlsTransport::kMostUnsentWhileReading / 32) << server_->err();
  }
  server_.reset();
  core::set_tls_record_take_over(true);
  relay_rounds(TlsTransport::take_over_tested_with(OpenSSL_version_num()), 70000);
}

const KeyUpdateCase kRequestFloodCases[] = {
    {"KeptBySettingAes128", P::OpenSsl, R::KeptBySetting, S::Aes128Gcm, 1, 1},
    {"KeptBySettingChacha", P::OpenSsl, R::KeptBySetting, S::Chacha20Poly1305, 1, 1},
    {"TakenOverAes128", P::OpenSsl, R::TakenOver, S::Aes128Gcm, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(UnreadRelays, TlsKeyUpdateRequestFloods, testing::ValuesIn(kRequestFloodCases),
                         [](const testing::TestParamInfo<KeyUpdateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelpor::ws
