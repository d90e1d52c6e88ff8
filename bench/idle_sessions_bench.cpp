// Idle MTProto sessions over ws:// and over wss://, side by side in one run:
// a fresh engine per figure with the Worker played by tests/relay/relay.js
// (ws on port 80, wss on 443 with a test CA naming the Worker), and
// mtclient.js holding 1,000 or 9,000 sessions that each echoed one packet
// and now sit idle. Per session: the engine's resident memory and the
// processor time it spends on the idle sessions (heartbeat wake-ups) over
// a quiet window. Run inside scripts/isolated (the Worker name comes from
// tests/fixtures/hosts):
//
//   scripts/isolated build/bench/idle_sessions_bench
//
// Beside them, in this process: what OpenSSL holds for one idle TLS tunnel
// (the engine's TLS transport and upgrade against the same stand-in),
// counted through OpenSSL's memory hooks, with no reader and with a reader
// waiting for the next frame as the engine's tunnels wait (once quiet, a
// TLS 1.3 tunnel's records are taken over from OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "e2e_support.h"
#include "relay_loopback.h"
#include "ws/frame_reader.h"
#include "ws/handshake.h"
#include "ws/socket_tuning.h"
#include "ws/tls_profiles.h"
#include "ws/tls_transport.h"

namespace {

using namespace std::chrono_literals;
using namespace zelpor::bench;

// How long the idle sessions are watched for their processor time: long
// enough for every tunnel's heartbeat (every 4 to 6 s) to wake a few times.
constexpr auto kQuietWindow = 15s;

enum Transport { kWs = 0, kWss = 1 };

// OpenSSL's live bytes in this process: every block it asks for carries its
// size in front. Installed before OpenSSL's first allocation.
std::atomic<int64_t> openssl_live_bytes{0};
constexpr std::size_t kSizeRoom = alignof(std::max_align_t);

void* counted_block(void* raw, std::size_t n) {
  if (!raw) return nullptr;
  *static_cast<std::size_t*>(raw) = n;
  openssl_live_bytes += static_cast<int64_t>(n);
  return static_cast<char*>(raw) + kSizeRoom;
}
void* block_start(void* p) { return static_cast<char*>(p) - kSizeRoom; }
std::size_t uncount(void* p) {
  const std::size_t n = *static_cast<std::size_t*>(block_start(p));
  openssl_live_bytes -= static_cast<int64_t>(n);
  return n;
}
void* counted_malloc(std::size_t n, const char*, int) { return counted_block(::malloc(n + kSizeRoom), n); }
void* counted_realloc(void* p, std::size_t n, const char* file, int line) {
  if (!p) return counted_malloc(n, file, line);
  const std::size_t before = uncount(p);
  void* raw = ::realloc(block_start(p), n + kSizeRoom);
  if (!raw) {
    openssl_live_bytes += static_cast<int64_t>(before);
    return nullptr;
  }
  return counted_block(raw, n);
}
void counted_free(void* p, const char*, int) {
  if (!p) return;
  uncount(p);
  ::free(block_start(p));
}
// Installed before every other initialiser of the program: the TLS
// library's own set-up (asio's, among the engine's initialisers, in no
// fixed order) allocates, and the hooks can only be set before its first
// block.
bool openssl_counted = false;
__attribute__((constructor(101))) void count_openssl_allocations() {
  openssl_counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, counted_free) == 1;
}

// The stand-in with a certificate for the Worker name, and the engines'
// trust in its CA, for the whole run.
struct Bed {
  Bed() { ::setenv("SSL_CERT_FILE", certs.ca.c_str(), 1); }
  ~Bed() { certs.remove(); }
  OpenFileLimit limit;
  zelpor::test::RelayCertificates certs = zelpor::test::RelayCertificates::make({kWorkerHost});
  zelpor::test::RelayStandIn relay{kRelayAddress, &certs};
};

Bed& bed() {
  static Bed b;
  return b;
}

std::vector<std::string> engine_options(Transport transport) {
  std::vector<std::string> options = {"--secret", kSecret, "--worker", kWorkerHost};
  if (transport == kWss) options.push_back("--tls");
  return options;
}

void BM_IdleSessions(benchmark::State& state) {
  const auto transport = static_cast<Transport>(state.range(0));
  const int sessions = static_cast<int>(state.range(1));
  bed();
  for (auto _ : state) {
    zelpor::test::Engine engine{ZELPOR_PROXY_HOST, engine_options(transport)};
    OutputDrain drain{engine.process()};
    if (!engine.ready()) {
      state.SkipWithError("engine did not start");
      return;
    }
    std::this_thread::sleep_for(1s);
    const pid_t pid = engine.process().pid();
    const long before = resident_kib(pid);
    SessionHolder holder(engine.port(), kSecret, sessions);
    if (field(holder.line(), "held") != sessions) {
      state.SkipWithError(("sessions not held: " + holder.line()).c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    const long after = resident_kib(pid);
    const double cpu_start = cpu_seconds(pid);
    std::this_thread::sleep_for(kQuietWindow);
    const double cpu_end = cpu_seconds(pid);
    const double window = std::chrono::duration<double>(kQuietWindow).count();
    state.counters["idle_rss_KiB"] = double(before);
    state.counters["KiB_per_session"] = double(after - before) / sessions;
    state.counters["cpu_us_per_session_s"] = (cpu_end - cpu_start) * 1e6 / window / sessions;
    state.counters["cpu_percent"] = (cpu_end - cpu_start) * 100.0 / window;
  }
}
BENCHMARK(BM_IdleSessions)
    ->ArgNames({"wss", "sessions"})
    ->Args({kWs, 1000})
    ->Args({kWss, 1000})
    ->Args({kWs, 9000})
    ->Args({kWss, 9000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

namespace ws = zelpor::ws;

// One TLS tunnel to the stand-in's wss port, dialled as the engine dials:
// the Chrome profile with its session cache, the server name, the upgrade.
zelpor::rt::Task<ws::WsStreamPtr> open_tls_tunnel() {
  const boost::asio::ip::tcp::endpoint relay(boost::asio::ip::make_address(kRelayAddress), 443);
  auto socket = co_await ws::tcp_connect_tuned(relay, 5s);
  if (!socket) co_return nullptr;
  const auto config = ws::tls_config_for_profile(ws::TlsFingerprint::Chrome);
  ws::TlsClientSetup setup(config, kWorkerHost, ws::tls_server_name_for(kWorkerHost));
  auto tls = ws::TlsTransport::create(std::move(socket).value(), config->native_handle(), false);
  if (!tls || !setup.prepare(tls->native_handle()) || co_await tls->handshake()) co_return nullptr;
  auto upgraded = co_await ws::ws_client_handshake(std::move(tls), kWorkerHost, "", std::nullopt, 5s);
  co_return upgraded ? upgraded.value() : nullptr;
}

// A tunnel's reader waiting for the next frame.
zelpor::rt::Task<void> wait_for_a_frame(ws::WsStreamPtr stream) {
  (void)co_await ws::ws_poll_read_frame(std::move(stream));
}

void BM_OpenSslPerIdleTlsTunnel(benchmark::State& state) {
  const int tunnels = static_cast<int>(state.range(0));
  const bool readers = state.range(1) != 0;
  bed();
  if (!openssl_counted) {
    state.SkipWithError("OpenSSL's allocations cannot be counted");
    return;
  }
  boost::asio::thread_pool pool(2);
  auto open = [&pool] {
    return boost::asio::co_spawn(pool, open_tls_tunnel(), boost::asio::use_future).get();
  };
  for (auto _ : state) {
    std::vector<ws::WsStreamPtr> held{open()};  // the contexts and the session cache made first
    const int64_t openssl_before = openssl_live_bytes;
    for (int i = 0; i < tunnels; ++i) {
      held.push_back(open());
      if (!held.back()) {
        state.SkipWithError("tunnel not opened");
        return;
      }
    }
    if (readers)
      for (std::size_t i = 1; i < held.size(); ++i)
        boost::asio::co_spawn(pool, wait_for_a_frame(held[i]), boost::asio::detached);
    std::this_thread::sleep_for(1s);  // session tickets taken in
    state.counters["openssl_KiB_per_tunnel"] = double(openssl_live_bytes - openssl_before) / 1024 / tunnels;
  }
  pool.stop();
  pool.join();
}
BENCHMARK(BM_OpenSslPerIdleTlsTunnel)
    ->ArgNames({"tunnels", "reader"})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
