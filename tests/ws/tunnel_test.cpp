// The tunnel against an independent WebSocket server (the `ws` package on
// node), over plain TCP and over TLS with a certificate made for the test.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <regex>
#include <thread>

#include "core/log.h"
#include "engine/c_api.h"
#include "net/recovery.h"
#include "runtime/time.h"
#include "node_relay.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"
#include "test_support.h"
#include "ws/frame.h"
#include "ws/frame_reader.h"
#include "ws/handshake.h"
#include "ws/heartbeat.h"
#include "ws/send.h"
#include "ws/socket_tuning.h"
#include "ws/tls_transport.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Gives the tests one string to compare whatever kind of error came back: an I/O error speaks
// through its own to_string, anything else through uplink_error_reason. The expected texts below,
// such as "EOF" and "WebSocket closed", therefore depend on both paths.
std::string error_text(const ConnectionError& e) {
  if (auto* io = e.as_io()) return io->to_string();
  return uplink_error_reason(e);
}

// Runs the tests twice, with the parameter false for plain TCP and true for TLS. The certificates
// are shared by the whole suite, while the relay, the thread pool and the TLS context belong to a
// single test. Test bodies stay on the gtest thread and hand coroutines to the pool through run_on
// or co_spawn.
class Tunnel : public test::FreshEngine, public testing::WithParamInterface<bool> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test::TestCertificates(test::TestCertificates::make());
    // OpenSSL looks up SSL_CERT_FILE when set_default_verify_paths runs, which happens while the
    // fixture's tls_context_ member is built. gtest calls SetUpTestSuite before it constructs the
    // first fixture, so the variable is in place in time. Setting it in SetUp would be too late
    // for that test's context.
    setenv("SSL_CERT_FILE", certs_->ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    certs_->remove();
    delete certs_;
  }

  bool tls() const { return GetParam(); }

  void SetUp() override {
    FreshEngine::SetUp();
    // The certificate and key are passed only in the TLS case; nullopt asks for a plain relay.
    // Both sides of the connection thus follow the same parameter, since dial checks tls() as
    // well.
    relay_ = std::make_unique<test::NodeRelay>(tls() ? std::optional(std::pair(certs_->cert, certs_->key))
                                                     : std::nullopt);
  }

  // TCP connect with tuned options, TLS when the case asks, then the upgrade.
  Task<rt::Result<WsStreamPtr, ConnectionError>> dial(
      std::string path, std::optional<Bytes> early = std::nullopt,
      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    // The connect has its own five seconds. The limit parameter goes to the WebSocket upgrade
    // alone, so a test can pass a tiny or zero limit and still get as far as the upgrade.
    auto socket = co_await tcp_connect_tuned(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_->port()), std::chrono::seconds(5));
    if (!socket) co_return rt::err(std::move(socket).error());
    std::unique_ptr<Transport> transport;
    if (tls()) {
      auto tls = TlsTransport::create(std::move(socket).value(), tls_context_.native_handle(), false);
      SSL_set_tlsext_host_name(tls->native_handle(), "localhost");
      SSL_set1_host(tls->native_handle(), "localhost");
      // An error_code converts to true when it holds an error, so this branch is the failed
      // handshake. It is reported as an I/O error, not as a rejected upgrade.
      if (auto ec = co_await tls->handshake())
        co_return rt::err(ConnectionError::io(rt::IoError::from_error_code(ec)));
      transport = std::move(tls);
    } else {
      apply_socket_tuning(socket.value());
      transport = make_tcp_transport(std::move(socket).value());
    }
    // From here on plain and TLS are alike, as the handshake sees only a Transport. The
    // "localhost" given here is the Host header that UpgradeRequestBytes expects and the scope
    // under which the heartbeat test finds its recovery entry.
    co_return co_await ws_client_handshake(std::move(transport), "localhost", std::move(path),
                                           std::move(early), limit);
  }
  // Dials with the default limit and no early data. ASSERT macros need a function returning void,
  // so a failure is recorded with ADD_FAILURE and null is returned; callers must check the pointer
  // before using it.
  WsStreamPtr open(std::string path) {
    auto stream = test::run_on(pool_, dial(std::move(path)));
    if (!stream) ADD_FAILURE() << "dial failed: " << error_text(stream.error());
    return stream ? stream.value() : nullptr;
  }
  // Blocks the test thread until a message or an error arrives. It has no time limit of its own,
  // so call it only when the relay is bound to send something or to close.
  rt::Result<Bytes, ConnectionError> receive(const WsStreamPtr& s) {
    return test::run_on(pool_, ws_poll_read_frame(s));
  }

  // Created in SetUpTestSuite and deleted in TearDownTestSuite. It is static because it outlives
  // the single fixtures, and dial relies on the matching CA through the environment.
  static inline test::TestCertificates* certs_ = nullptr;
  asio::thread_pool pool_{4};
  // Built by an immediately called lambda so that the context is fully configured before a test
  // can use it. It is made in the plain case too, where dial leaves it alone.
  ssl::context tls_context_ = [] {
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(ssl::verify_peer);
    TlsTransport::prepare_context(ctx.native_handle());
    return ctx;
  }();
  std::unique_ptr<test::NodeRelay> relay_;
};

// The boolean becomes a readable suffix, giving names such as
// PlainAndTls/Tunnel.FrameSizeLimit/Tls to filter on.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Tunnel, testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// Compares the complete request head as text, so a header that is added, dropped, reordered or
// spelled in another case fails the test.
TEST_P(Tunnel, UpgradeRequestBytes) {
  struct Case {
    std::string path;
    std::optional<Bytes> early;
    std::string target;
    // The first row has an empty path, which must turn into "/apiws", and no early data, which
    // must offer "binary". In the second, the early bytes 0xfb 0xff are base64 "+/8=", and the
    // URL-safe alphabet without padding makes that "-_8", characters that are allowed in a
    // protocol token.
    std::string protocol_line;
  } cases[] = {{"", std::nullopt, "/apiws", "Sec-WebSocket-Protocol: binary\r\n"},
               {"/raw?accept=good&upgrade=websocket&x=1", Bytes{0xfb, 0xff},
                "/raw?accept=good&upgrade=websocket&x=1", "Sec-WebSocket-Protocol: -_8\r\n"}};
  for (const auto& c : cases) {
    // The outcome of the dial is not asserted: what counts is the request the relay saw, which it
    // reports separately.
    auto stream = test::run_on(pool_, dial(c.path, c.early));
    auto request = relay_->wait_event("request");
    ASSERT_TRUE(request);
    const std::string head = (*request)["head"];
    // The key is random, so it is taken out of the head and put back into the expected text.
    // Sixteen bytes make 24 base64 characters, the last two of them padding, hence 22 and "==".
    const std::regex key_line("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(head, m, key_line)) << head;
    EXPECT_EQ(head, "GET " + c.target +
                        " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: " +
                        m[1].str() + "\r\nSec-WebSocket-Version: 13\r\n" + c.protocol_line + "\r\n");
  }
}

TEST_P(Tunnel, EchoOfMessagesAroundTheLengthForms) {
  auto s = open("/echo");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->colo(), "UNKNOWN");
  // The sizes sit on both sides of the changes in the length field: up to 125 fits in the seven
  // bits, 126 to 65535 takes the 16-bit form, and 65536 onward the 64-bit form. Zero checks that
  // an empty message is still delivered as a message.
  for (std::size_t size : {0u, 1u, 125u, 126u, 65535u, 65536u, 1u << 20}) {
    Bytes payload(size);
    // Because 31 is odd, the pattern takes 256 steps to repeat (7, 38, 69 and so on), so bytes
    // that are shifted or unmasked at the wrong offset do not match.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
    ASSERT_TRUE(test::run_on(pool_, ws_send(s, payload))) << size;
    auto echoed = receive(s);
    ASSERT_TRUE(echoed) << size;
    EXPECT_EQ(echoed.value(), payload) << size;
  }
  const std::vector<Bytes> batch = {bytes_of("first"), bytes_of("second"), bytes_of("third")};
  ASSERT_TRUE(test::run_on(pool_, ws_send_batch(s, std::span<const Bytes>(batch))));
  // A batch must stay three messages in their order; were they joined into one, the first
  // comparison would fail.
  for (const auto& b : batch) EXPECT_EQ(receive(s).value(), b);
}

// Two writers and one reader share a stream on a pool of four threads. Frames of the two writers
// may alternate in any order, but must not mix.
TEST_P(Tunnel, ReaderAndWritersAtTheSameTime) {
  auto s = open("/echo");
  ASSERT_TRUE(s);
  constexpr int kMessages = 200;
  // The stream is a parameter, not a capture: parameters are copied into the coroutine frame,
  // whereas captures live in the lambda object, which need not last as long as the coroutine.
  auto writer = [](WsStreamPtr s, uint8_t tag) -> Task<bool> {
    for (int i = 0; i < kMessages; ++i) {
      // Lengths run from 1000 to 1199 and the whole payload is the writer's tag, so the reader can
      // recognise a damaged message without knowing which one comes next.
      Bytes payload(1000 + i, tag);
      if (!co_await ws_send(s, payload)) co_return false;
    }
    co_return true;
  };
  // Returns the number of messages, or a negative code that tells the failures apart: -1 for a
  // failed read, -2 for a message that is empty or holds more than one byte value.
  auto reader = [](WsStreamPtr s) -> Task<int> {
    int got = 0;
    rt::ByteVector message;
    while (got < 2 * kMessages) {
      if (!co_await ws_poll_read_frame_into(s, message)) co_return -1;
      if (message.empty() || std::count(message.begin(), message.end(), message[0]) != (long)message.size())
        co_return -2;
      ++got;
    }
    co_return got;
  };
  // All three are started before the first get(), which blocks. The reader has to drain the echoes
  // while the writers are still sending, or the test would not exercise both directions at once.
  auto r = asio::co_spawn(pool_, test::optional_of(reader(s)), asio::use_future);
  auto w1 = asio::co_spawn(pool_, test::optional_of(writer(s, 1)), asio::use_future);
  auto w2 = asio::co_spawn(pool_, test::optional_of(writer(s, 2)), asio::use_future);
  EXPECT_TRUE(*w1.get());
  EXPECT_TRUE(*w2.get());
  EXPECT_EQ(*r.get(), 2 * kMessages);
}

TEST_P(Tunnel, ShortestFormMaskedFramesAndFragmentsOnTheWire) {
  auto s = open("/raw?accept=good&upgrade=websocket");
  ASSERT_TRUE(s);
  struct Case {
    std::size_t size;
    int length_code;
    // A client header is 2 bytes, plus 0, 2 or 8 for the extended length, plus 4 for the mask:
    // 2+0+4 = 6, 2+2+4 = 8 and 2+8+4 = 14. A longer form than needed would show up in both the
    // length code and the header size.
    int header;
  } cases[] = {{0, 0, 6}, {125, 125, 6}, {126, 126, 8}, {65535, 126, 8}, {65536, 127, 14}};
  std::set<std::string> keys;
  for (const auto& c : cases) {
    ASSERT_TRUE(test::run_on(pool_, ws_send(s, Bytes(c.size, 0x61))));
    auto frame = relay_->wait_event("frame");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["opcode"], 2);
    EXPECT_EQ((*frame)["fin"], true);
    EXPECT_EQ((*frame)["masked"], true);
    EXPECT_EQ((*frame)["lengthCode"], c.length_code);
    EXPECT_EQ((*frame)["length"], c.size);
    EXPECT_EQ((*frame)["headerSize"], c.header);
    keys.insert((*frame)["key"].get<std::string>());
  }
  // Five frames were sent. Asking for four distinct keys leaves room for one chance repeat among
  // random 32-bit values.
  EXPECT_GE(keys.size(), 4u);  // a fresh key per frame
  // One byte over the limit makes two frames: a full binary frame without FIN, then a continuation
  // (opcode 0) with FIN carrying the single byte left over.
  ASSERT_TRUE(test::run_on(pool_, ws_send(s, Bytes(kMaxFramePayload + 1, 0x62))));
  auto first = relay_->wait_event("frame", std::chrono::seconds(60));
  auto second = relay_->wait_event("frame", std::chrono::seconds(60));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["opcode"], 2);
  EXPECT_EQ((*first)["fin"], false);
  EXPECT_EQ((*first)["length"], kMaxFramePayload);
  EXPECT_EQ((*second)["opcode"], 0);
  EXPECT_EQ((*second)["fin"], true);
  EXPECT_EQ((*second)["length"], 1);
}

TEST_P(Tunnel, FrameBytesArrivingWithTheResponseHead) {
  // The frame is sent along with the response head, so the handshake may read past the end of the
  // head. Those extra bytes have to be handed on to the frame reader, or the receive below would
  // never get its message.
  auto s = open("/raw?accept=good&upgrade=websocket&frame=820368656c");
  ASSERT_TRUE(s);
  EXPECT_EQ(receive(s).value(), bytes_of("hel"));
}

// A refused upgrade must come back as a handshake error carrying status, status line and location.
// That includes answers with status 101 whose Upgrade or Sec-WebSocket-Accept header is wrong;
// there the status line field holds the reason instead.
TEST_P(Tunnel, RejectedUpgrades) {
  struct Case {
    std::string query;
    int status;
    std::string status_line;
    std::string log;
    std::string location;
  } cases[] = {
      {"status=429&line=Too+Many+Requests&h=Retry-After:+30&h=CF-RAY:+8abc-WAW", 429,
       "HTTP/1.1 429 Too Many Requests",
       "[WARN] WebSocket handshake rejected HTTP 429: HTTP/1.1 429 Too Many Requests (cf-ray=8abc-WAW)\n",
       ""},
      {"status=403&line=Forbidden", 403, "HTTP/1.1 403 Forbidden",
       "[WARN] WebSocket handshake rejected HTTP 403: HTTP/1.1 403 Forbidden (cf-ray=-)\n", ""},
      {"status=302&line=Found&h=Location:+https://other.example/", 302, "HTTP/1.1 302 Found",
       "[WARN] WebSocket handshake rejected HTTP 302: HTTP/1.1 302 Found (cf-ray=-)\n",
       "https://other.example/"},
      {"status=&line=", 0, "HTTP/1.1", "[WARN] WebSocket handshake rejected HTTP 0: HTTP/1.1 (cf-ray=-)\n",
       ""},
      {"status=200&first=bare-lf", 0, "empty response", "", ""},
      {"accept=good&upgrade=h2c", 101, "Invalid Upgrade Header", "", ""},
      {"accept=bad&upgrade=websocket", 101, "Invalid Sec-WebSocket-Accept Header",
       "[DEBUG]  ws handshake invalid Sec-WebSocket-Accept: expected=", ""},
      {"accept=none&upgrade=websocket", 101, "Invalid Sec-WebSocket-Accept Header",
       "[DEBUG]  ws handshake invalid Sec-WebSocket-Accept: expected=", ""},
  };
  // The wrong-accept cases expect a [DEBUG] line, which needs verbose logging.
  core::set_verbose_logging(true);
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto stream = test::run_on(pool_, dial("/raw?" + c.query));
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(stream) << c.query;
    const auto* h = stream.error().as_handshake();
    ASSERT_TRUE(h) << c.query << ": " << error_text(stream.error());
    EXPECT_EQ(h->status_code, c.status) << c.query;
    EXPECT_EQ(h->status_line, c.status_line) << c.query;
    EXPECT_EQ(h->location, c.location) << c.query;
    // A search rather than an equality, since verbose mode may log other lines too. The accept
    // rows give only the start of their line because the expected value that follows depends on
    // the random key.
    EXPECT_NE(log.find(c.log), std::string::npos) << c.query << ": " << log;
    if (c.status == 429) {
      // The relay was asked for "Retry-After", yet the lookup is in lower case: header names are
      // stored lowercased.
      EXPECT_EQ(h->headers.at("retry-after"), "30");
      EXPECT_EQ(uplink_error_reason(stream.error()), "http 429");
    }
    if (c.status == 101 && c.query.find("accept=bad") != std::string::npos) {
      EXPECT_NE(log.find(", got=AAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"), std::string::npos) << log;
    }
  }
  core::set_verbose_logging(false);
}

TEST_P(Tunnel, UnansweredUpgradeTimesOut) {
  // A limit of zero must expire like any other and not be taken as "wait for ever".
  for (auto limit : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    auto stream = test::run_on(pool_, dial("/hang", std::nullopt, limit));
    ASSERT_FALSE(stream);
    EXPECT_TRUE(stream.error().is_timeout()) << error_text(stream.error());
    EXPECT_EQ(uplink_error_reason(stream.error()), "timeout");
  }
}

TEST_P(Tunnel, CloseFromTheRelay) {
  core::set_verbose_logging(true);
  auto s = open("/close?code=1000&reason=bye");
  ASSERT_TRUE(s);
  // Capturing starts only after the upgrade, whose own log line would otherwise break the exact
  // comparison with the single close line below.
  testing::internal::CaptureStderr();
  auto got = receive(s);
  const std::string log = testing::internal::GetCapturedStderr();
  core::set_verbose_logging(false);
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().as_io());
  EXPECT_EQ(got.error().as_io()->kind, rt::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(error_text(got.error()), "EOF (code 1000: bye)");
  EXPECT_EQ(log, "[DEBUG] WebSocket remote OP_CLOSE code=1000 reason='bye'\n");
  // Code and reason are reported once, to the receive that met the close frame. Later receives get
  // the bare "EOF".
  EXPECT_EQ(error_text(receive(s).error()), "EOF");
  auto sent = test::run_on(pool_, ws_send(s, bytes_of("after close")));
  ASSERT_FALSE(sent);
  EXPECT_EQ(error_text(sent.error()), "WebSocket closed");
  s.reset();  // the last holder lets go: the socket closes
  auto closed = relay_->wait_event("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);  // the relay got our echo
}

// What the relay says in its headers and its close reason reaches the log
// escaped: line breaks, ESC, C1 controls and ill-formed UTF-8.
TEST_P(Tunnel, RelayTextIsEscapedInLogLines) {
  // cf-ray "r-" ESC U+0085 0xFF (the stand-in writes each character as one byte);
  // close 1000 with the reason "a" CR LF "[WARN] b" ESC U+0085 0xFF.
  const std::string path =
      "/raw?accept=good&upgrade=websocket&h=CF-Ray:+r-%1B%C3%82%C2%85%C3%BF"
      "&closeframe=881103e8610d0a5b5741524e5d20621bc285ff";
  core::set_verbose_logging(true);
  // Capturing starts before the dial here, because the first of the two expected lines is written
  // during the upgrade.
  testing::internal::CaptureStderr();
  auto s = open(path);
  // Nothing is asserted until the capture has ended and verbose logging is off again, as a fatal
  // assertion would return early and skip both. The && keeps a failed dial from being read.
  const bool received = s && receive(s).ok();
  const std::string log = testing::internal::GetCapturedStderr();
  core::set_verbose_logging(false);
  ASSERT_TRUE(s);
  EXPECT_FALSE(received);
  // Header values and the reason are taken as UTF-8 with U+FFFD for what is ill-formed.
  for (const char* line : {
           "[DEBUG] WebSocket upgrade 101: colo=\\x1b\\u0085\xef\xbf\xbd cf-ray=r-\\x1b\\u0085\xef\xbf\xbd\n",
           "[DEBUG] WebSocket remote OP_CLOSE code=1000 reason='a\\x0d\\x0a[WARN] "
           "b\\x1b\\u0085\xef\xbf\xbd'\n",
       }) {
    // Both lines come from relay text: the first from the cf-ray header, whose part after the dash
    // is logged again as colo, the second from the close reason.
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  // The reason contains CR LF followed by "[WARN]". If the line break went out raw, the relay
  // could start a log line of its own.
  EXPECT_EQ(log.find("\n[WARN]"), std::string::npos) << log;
}

// A message far above the ordinary size is delivered whole; the room it
// took is given back once the next read waits, so an idle tunnel keeps none.
TEST_P(Tunnel, LargeMessageBufferIsReleasedAfterTheMessage) {
  auto s = open("/big?n=4194304");
  ASSERT_TRUE(s);
  rt::ByteVector message;
  ASSERT_TRUE(test::run_on(pool_, ws_poll_read_frame_into(s, message)));
  EXPECT_EQ(message.size(), 4194304u);
  // The second read has nothing to deliver, so the timeout cancels it after 200 ms. It is needed
  // because the room is given back by the waiting read, not by the one that delivered the message.
  auto idle =
      test::run_on(pool_, rt::timeout(std::chrono::milliseconds(200), ws_poll_read_frame_into(s, message)));
  EXPECT_FALSE(idle.ok());  // nothing more came
  EXPECT_LE(message.capacity(), kReadBufferSize);
}

// Between messages a waiting reader holds no room for the next one, over
// plain TCP and over TLS alike: the message's room rests with the thread's
// spares while nothing comes and is back once something has (over TLS once
// the transport's wait has taken in the first byte of it).
TEST_P(Tunnel, IdleReaderShelvesTheMessageRoom) {
  auto s = open("/echo");
  ASSERT_TRUE(s);
  const std::vector<uint8_t> large(100000, 0x5a);
  ASSERT_TRUE(test::run_on(pool_, ws_send(s, large)));
  rt::ByteVector message;
  ASSERT_TRUE(test::run_on(pool_, ws_poll_read_frame_into(s, message)));
  EXPECT_EQ(Bytes(message.begin(), message.end()), large);
  // The call does more than answer: with nothing to read it also takes the buffer's storage away,
  // which the capacity of 0 shows. It runs directly on the test thread, as does the polling below,
  // so both use the same thread's spares.
  EXPECT_FALSE(ws_ready_to_read(*s, message));
  EXPECT_EQ(message.capacity(), 0u);
  ASSERT_TRUE(test::run_on(pool_, ws_send(s, bytes_of("x"))));
  if (GetParam()) {
    ASSERT_TRUE(test::run_on(pool_, s->transport().wait_readable()));
  }
  bool ready = false;
  // The echo takes time to arrive, so readiness is polled every 10 ms, for about five seconds at
  // most.
  for (int i = 0; i < 500 && !ready; ++i) {
    ready = ws_ready_to_read(*s, message);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ready);
  // The waiting message is one byte long, so a capacity of 100000 or more can only mean that the
  // earlier room was given back, not that new room was made to fit.
  EXPECT_GE(message.capacity(), large.size());
  ASSERT_TRUE(test::run_on(pool_, ws_poll_read_frame_into(s, message)));
  EXPECT_EQ(Bytes(message.begin(), message.end()), bytes_of("x"));
}

// A pong with nothing behind it ends the receive, so that the reader waits
// for the tunnel in its own frame; the next message is read as before.
TEST_P(Tunnel, AnAnsweredPingWithNothingBehindItEndsTheReceive) {
  auto s = open("/echo");
  ASSERT_TRUE(s);
  ASSERT_TRUE(test::run_on(pool_, ws_send_ping(s)));
  rt::ByteVector message;
  auto pong = test::run_on(pool_, ws_poll_read_frame_into(s, message));
  ASSERT_TRUE(pong);
  // ControlOnly is a success without a message, so a caller must look at the result before it uses
  // the buffer.
  EXPECT_EQ(*pong, Received::ControlOnly);
  // The pong has cleared the outstanding ping; left in place, it would later count as an
  // unanswered one for the heartbeat.
  EXPECT_FALSE(s->with_timing([](WsTiming& t) { return t.outstanding_ping.has_value(); }));
  ASSERT_TRUE(test::run_on(pool_, ws_send(s, bytes_of("x"))));
  auto next = test::run_on(pool_, ws_poll_read_frame_into(s, message));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Received::Message);
  EXPECT_EQ(Bytes(message.begin(), message.end()), bytes_of("x"));
}

TEST_P(Tunnel, GracefulCloseReachesTheRelayOnce) {
  auto s = open("/raw?accept=good&upgrade=websocket");
  ASSERT_TRUE(s);
  test::run_on(pool_, ws_close_gracefully(s));
  // Closing again must be harmless: the relay sees one empty close frame, and the 300 ms wait
  // below finds no second.
  test::run_on(pool_, ws_close_gracefully(s));
  auto frame = relay_->wait_event("frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["opcode"], 8);
  EXPECT_EQ((*frame)["length"], 0);
  EXPECT_FALSE(relay_->wait_event("frame", std::chrono::milliseconds(300)));
  EXPECT_EQ(error_text(test::run_on(pool_, ws_send(s, bytes_of("x"))).error()), "WebSocket closed");
}

TEST_P(Tunnel, EmptyCloseFromTheRelayIsEchoedEmpty) {
  auto s = open("/raw?accept=good&upgrade=websocket&closeframe=8800");
  ASSERT_TRUE(s);
  // Code 1005 stands for "no code was given" and must not be sent in a frame. It therefore appears
  // in the local error text only, and the echo has length 0.
  EXPECT_EQ(error_text(receive(s).error()), "EOF (code 1005)");
  auto echo = relay_->wait_event("frame");
  ASSERT_TRUE(echo);
  EXPECT_EQ((*echo)["opcode"], 8);
  EXPECT_EQ((*echo)["length"], 0);
}

TEST_P(Tunnel, ReassemblyAcrossAnInterleavedPing) {
  auto s = open("/fragments");
  ASSERT_TRUE(s);
  // The fragments must be joined into one message although a ping comes between them, and that
  // ping must be answered with its own payload.
  EXPECT_EQ(receive(s).value(), bytes_of("abcdefghi"));
  auto pong = relay_->wait_event("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["payload"], "7031");  // "p1"
}

TEST_P(Tunnel, FrameSizeLimit) {
  // The limit is inclusive: 16777216 bytes pass and one more is refused. Each size has its own
  // tunnel, since the refusal closes the one it happens on.
  auto exact = open("/big?n=16777216");
  ASSERT_TRUE(exact);
  auto got = receive(exact);
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value().size(), kMaxFramePayload);

  auto over = open("/big?n=16777217");
  ASSERT_TRUE(over);
  auto refused = receive(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "frame too large: 16777217 bytes (max 16777216)");
  EXPECT_TRUE(over->is_closed());
  EXPECT_EQ(error_text(receive(over).error()), "EOF");
}

// The heartbeat's checks on a clock the test moves, on a tunnel whose relay
// withholds pongs. Keep-alive 15 s (the installed profile's): idle 15 s,
// pong 10 s. The checks come every 4..6 s; a ping only after 15 s without
// data; the tunnel given up once a ping is 10 s old with nothing received
// for 10 s, the stall reaching the recovery policy.
TEST_P(Tunnel, HeartbeatPingsWhenIdleAndGivesUpWithoutAPong) {
  // Must come before the heartbeat is made, because the times checked below all follow from these
  // 15 seconds.
  ASSERT_TRUE(test::install_keep_alive_seconds(15));
  auto s = open("/silent");
  ASSERT_TRUE(s);
  // Taken once the tunnel is open. Later moments are passed to check() as arguments, so the test
  // covers many seconds without sleeping.
  const auto start = Clock::now();
  Heartbeat heartbeat(start);
  EXPECT_GE(heartbeat.next_check(), start + std::chrono::seconds(4));
  EXPECT_LE(heartbeat.next_check(), start + std::chrono::seconds(6));

  auto early = heartbeat.check(*s, start + std::chrono::seconds(5));
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, HeartbeatStep::Wait);
  // The next check is counted from the time passed in: 5 s plus 4 to 6 s gives 9 to 11 s after the
  // start.
  EXPECT_GE(heartbeat.next_check(), start + std::chrono::seconds(9));
  EXPECT_LE(heartbeat.next_check(), start + std::chrono::seconds(11));

  auto idle = heartbeat.check(*s, start + std::chrono::seconds(16));
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, HeartbeatStep::SendPing);
  EXPECT_EQ(heartbeat.next_check(), Clock::time_point::max());  // none while the ping is on its way
  // The heartbeat only asks for the ping. The caller has to send it and then report it with
  // ping_sent, which sets the next check again.
  ASSERT_TRUE(test::run_on(pool_, ws_send_ping(s)));
  // From here the times count from the real moment of the ping, not from the 16 s passed in above.
  const auto sent = Clock::now();
  heartbeat.ping_sent(sent);
  EXPECT_GE(heartbeat.next_check(), sent + std::chrono::seconds(4));
  EXPECT_LE(heartbeat.next_check(), sent + std::chrono::seconds(6));
  auto ping = relay_->wait_event("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ((*ping)["payload"], "0000000000000001");

  // Nine seconds is still within the ten allowed for the pong; the check at eleven is past it and
  // gives the tunnel up.
  auto patient = heartbeat.check(*s, sent + std::chrono::seconds(9));
  ASSERT_TRUE(patient);
  EXPECT_EQ(*patient, HeartbeatStep::Wait);
  EXPECT_FALSE(s->is_closed());

  test::StderrCapture capture;
  auto gone = heartbeat.check(*s, sent + std::chrono::seconds(11));
  const std::string log = capture.text();
  ASSERT_FALSE(gone);
  EXPECT_EQ(error_text(gone.error()), "WebSocket heartbeat pong deadline exceeded");
  EXPECT_NE(log.find("Recovery EstablishedStall -> ReconnectSingleFlow scope=localhost level=1\n"),
            std::string::npos)
      << log;
  // The policy keeps its entry under the host name given in the upgrade, and this one stall has
  // raised it to level 1.
  EXPECT_EQ(net::engine_recovery_policy().entry("localhost")->level, 1);
  EXPECT_TRUE(s->is_closed());
  EXPECT_EQ(error_text(test::run_on(pool_, ws_send(s, bytes_of("x"))).error()), "WebSocket closed");
  EXPECT_EQ(error_text(receive(s).error()), "EOF");
  // A closed tunnel ends the heartbeat at its next check.
  EXPECT_EQ(error_text(heartbeat.check(*s, sent + std::chrono::seconds(20)).error()), "WebSocket closed");
}

}  // namespace
}  // namespace zelpor::ws
