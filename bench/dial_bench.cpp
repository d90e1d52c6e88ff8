// Uplink dial cost against a loopback TLS WebSocket relay: one candidate
// race per iteration (TCP, TLS, upgrade, graceful close), with a full TLS
// handshake (a new host name each time, so nothing to resume) or a resumed
// one (the same host every time), and the plain dial for comparison. The
// dialling side runs on a one-worker runtime: items per second are dials
// (handshakes) per second on one core.
#include <benchmark/benchmark.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/settings.h"
#include "runtime/runtime.h"
#include "ws/handshake.h"
#include "ws/race.h"
#include "ws/send.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zelpor;
using namespace std::chrono_literals;

// A CA and a wildcard certificate for *.bench.test, trusted through
// SSL_CERT_FILE (set before the first client context is built).
struct BenchPki {
  std::filesystem::path dir;
  BenchPki() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/zelpor-dial-bench-XXXXXX";
    dir = mkdtemp(pattern);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. The wildcard covers one label, such as h0.bench.test.
    std::ofstream(dir / "ext.cnf")
        << "subjectAltName=DNS:*.bench.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    // The commands are chained with &&, so a failure at any step gives a non-zero status and the
    // abort below. The order matters: the CA must exist before it can sign the relay's request.
    const std::string script =
        "cd '" + dir.string() +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=ZelporBenchCA -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=relay 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) std::abort();
    setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  }
  ~BenchPki() { std::filesystem::remove_all(dir); }
};

// The relay end: TLS (optional), the upgrade answered with 101, then it
// waits for the client to go away.
class LoopbackRelay {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a dial may connect before the thread has reached its first accept.
  LoopbackRelay(const BenchPki& pki, bool tls)
      : tls_(tls),
        ssl_(asio::ssl::context::tls_server),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    ssl_.use_certificate_chain_file((pki.dir / "server.pem").string());
    ssl_.use_private_key_file((pki.dir / "server.key").string(), asio::ssl::context::pem);
    // The accept loop is queued before the thread starts, because run() returns at once when the
    // context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping makes run() return even with connections open. The join must come before the members
  // are destroyed, as the thread uses them.
  ~LoopbackRelay() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    while (true) {
      // as_tuple hands errors back as values instead of throwing, so a failed accept simply ends
      // the loop.
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      if (tls_) {
        // Each connection gets its own coroutine, which owns the stream, so the loop can accept
        // the next client at once. They all run on the one relay thread and need no locks.
        asio::co_spawn(io_, serve(std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), ssl_)),
                       asio::detached);
      } else {
        asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }
  // Serves TLS and plain sockets alike. The stream is only borrowed: the calling coroutine keeps
  // it alive by awaiting this one.
  template <class Stream>
  static asio::awaitable<void> upgrade_and_wait(Stream& stream) {
    asio::streambuf head;
    auto [ec, n] =
        co_await asio::async_read_until(stream, head, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The read may take in more than the request head; n counts up to and including the blank
    // line, so only that part is copied.
    std::string text(asio::buffers_begin(head.data()),
                     asio::buffers_begin(head.data()) + static_cast<long>(n));
    const auto at = text.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) co_return;
    // 19 is the length of "Sec-WebSocket-Key: ". With the header at 100 and its line ending at
    // 143, the key is 143 - 100 - 19 = 24 characters. The header's spelling must match exactly, or
    // the connection is dropped unanswered.
    const std::string key = text.substr(at + 19, text.find("\r\n", at) - at - 19);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::ws_accept_key(key) + "\r\n\r\n";
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    char sink[4096];
    // Whatever the client sends, a close frame included, is discarded without a reply; the loop
    // ends when a read fails or the stream ends.
    while (true) {
      auto [rec, rn] =
          co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
    }
  }
  asio::awaitable<void> serve(std::unique_ptr<asio::ssl::stream<tcp::socket>> stream) {
    auto [ec] =
        co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await upgrade_and_wait(*stream);
  }
  asio::awaitable<void> serve_plain(tcp::socket socket) { co_await upgrade_and_wait(socket); }

  bool tls_;
  // Declared before the acceptor, which is built on it, and so destroyed after it.
  asio::io_context io_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Built on the first call and shared by the benchmarks, so the certificates are made once per
// process; the directory is removed at exit.
BenchPki& pki() {
  static BenchPki p;
  return p;
}

// The host is taken by value so that the coroutine owns it across its suspensions.
rt::Task<bool> dial_once(uint16_t port, std::string host) {
  std::vector<tcp::endpoint> candidates{{asio::ip::make_address("127.0.0.1"), port}};
  std::string path = "/apiws";
  auto won = co_await ws::connect_ws_candidates(5000ms, std::move(host), std::move(path),
                                                std::move(candidates), std::nullopt);
  if (!won) co_return false;
  co_await ws::ws_close_gracefully(won->stream);
  co_return true;
}

void run_dials(benchmark::State& state, bool tls, bool fresh_host) {
  // Called first for its side effect: SSL_CERT_FILE has to be set before a client context loads
  // its trust store.
  pki();
  core::engine_settings().tls_enabled.store(tls);
  LoopbackRelay relay(pki(), tls);
  // Declared after the relay, so the dialling side is torn down while the relay still runs.
  rt::Runtime runtime(rt::RuntimeOptions{.workers = 1});
  uint64_t n = 0;
  for (auto _ : state) {
    // Names from the counter do not repeat within a call. With the fixed name, the first dial to a
    // new relay still has no session from that relay to resume.
    std::string host = fresh_host ? fmt::format("h{}.bench.test", n++) : std::string("resume.bench.test");
    if (!runtime.block_on(dial_once(relay.port(), std::move(host)))) {
      state.SkipWithError("dial failed");
      // Leaving the loop rather than returning lets the process-wide TLS setting be put back
      // below.
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  core::engine_settings().tls_enabled.store(false);
}

void BM_DialTlsFullHandshake(benchmark::State& state) { run_dials(state, true, true); }
void BM_DialTlsResumed(benchmark::State& state) { run_dials(state, true, false); }
void BM_DialPlain(benchmark::State& state) { run_dials(state, false, false); }

// Wall time is used because a dial waits on sockets and on the relay's thread, which the calling
// thread's CPU time would miss.
BENCHMARK(BM_DialTlsFullHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DialTlsResumed)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DialPlain)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
