// The resident memory of TLS tunnels whose relay reads nothing and keeps
// them busy: tests/relay's key-update forwarder reads the first 2,000
// bytes of each connection, then nothing, and sends 1 KiB records without
// pause, each followed by 16 requests for the client's KeyUpdate. Ten
// tunnels (the engine's TLS transport over a client context prepared as
// the engine prepares its own) each run a reader as a tunnel's reader
// does, with the records kept by OpenSSL (the engine's setting off) and
// taken over. The figure is this process's VmRSS 10 s and 90 s after the
// tunnels opened, and its growth between the two; beside it the bytes the
// readers took meanwhile and the most a transport held of records the
// socket had not taken, once the forwarder was gone.
//
// The same case through the engine (its library in this process, as the
// panel loads it): the forwarder plays the Worker over wss:// on 443 of
// worker.e2e.test, answers each WebSocket upgrade itself, reads the first
// 2,000 bytes of each connection, then nothing, and sends 1 KiB binary
// frames without pause, each followed by 16 requests for the engine's
// KeyUpdate; two mtclient.js clients hold five MTProto sessions each,
// each sending one packet of 2 KiB and dropping what comes back. The
// figure is this process's VmRSS 10 s and 90 s after the sessions opened,
// kept by OpenSSL and taken over, and beside it the KeyUpdates the
// forwarder asked for on the sessions' connections, in millions, once
// the engine had stopped, and how long StopProxy took. With requests_only
// the forwarder sends no frames after its 2,000 bytes, only requests for
// the engine's KeyUpdate back to back. Run inside scripts/isolated:
//
//   scripts/isolated build/bench/tls_key_update_flood_bench
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/settings.h"
#include "e2e_support.h"
#include "engine/c_api.h"
#include "engine/session_api.h"
#include "relay/standins.h"
#include "runtime/time.h"
#include "support/child_process.h"
#include "ws/tls_transport.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace ws = zelpor::ws;
namespace rt = zelpor::rt;
using tcp = asio::ip::tcp;

constexpr int kTunnels = 10;
constexpr std::size_t kReadBeforeStopping = 2000;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Connects and shakes hands; then short echoed messages, each followed by
// a quiet wait, until the records are taken over (when `take_over`), and
// the message that brings the forwarder to its last read.
rt::Task<std::shared_ptr<ws::TlsTransport>> open_tunnel(ssl_ctx_st* context, uint16_t port, bool take_over) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(relay, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  std::shared_ptr<ws::TlsTransport> tls = ws::TlsTransport::create(std::move(socket), context, false);
  SSL_set_tlsext_host_name(tls->native_handle(), "localhost");
  const auto ec = co_await tls->handshake();
  if (ec) co_return nullptr;
  std::vector<uint8_t> buffer(64);
  std::size_t sent = 0;
  for (int round = 0; round < (take_over ? 50 : 3); ++round) {
    if (take_over && tls->records_taken_over()) break;
    const std::vector<uint8_t> message(16, 'a');
    const asio::const_buffer out = asio::buffer(message);
    const std::span<const asio::const_buffer> outs{&out, 1};
    auto written = co_await tls->write_all(outs);
    if (!written) co_return nullptr;
    sent += message.size();
    std::size_t got = 0;
    while (got < message.size()) {
      auto n = co_await tls->read_some(asio::buffer(buffer));
      if (!n || *n == 0) co_return nullptr;
      got += *n;
    }
    auto quiet = co_await rt::timeout(50ms, tls->wait_readable());
    (void)quiet;
  }
  if (tls->records_taken_over() != take_over) co_return nullptr;
  const std::vector<uint8_t> rest(kReadBeforeStopping - sent, 'b');
  const asio::const_buffer out = asio::buffer(rest);
  const std::span<const asio::const_buffer> outs{&out, 1};
  auto written = co_await tls->write_all(outs);
  if (!written) co_return nullptr;
  co_return tls;
}

// A tunnel's reader: waits holding no buffer, then reads what came.
rt::Task<void> read_on(std::shared_ptr<ws::TlsTransport> tls, std::shared_ptr<std::atomic<uint64_t>> taken) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    if (!tls->has_waited_input()) {
      auto ready = co_await tls->wait_readable();
      if (!ready) co_return;
    }
    auto n = co_await tls->read_some(asio::buffer(buffer));
    if (!n || *n == 0) co_return;
    taken->fetch_add(*n, std::memory_order_relaxed);
  }
}

// The forwarder of the case: it reads the first 2,000 bytes of each
// connection, then sends 1 KiB records (or frames) without pause, each
// followed by 16 KeyUpdate requests, or with `requests_only` the requests
// alone, back to back; `where` gives its mode, address and port.
std::vector<std::string> flooding_forwarder(const zelpor::test::RelayCertificates& certs,
                                            std::vector<std::string> where, bool requests_only = false) {
  std::vector<std::string> argv = {ZELPOR_KEY_UPDATE_FORWARDER};
  argv.insert(argv.end(), where.begin(), where.end());
  for (std::string a :
       {std::string("--cert"), certs.cert, std::string("--key"), certs.key, std::string("--suites"),
        std::string("TLS_AES_128_GCM_SHA256"), std::string("--first"), std::string("4096"),
        std::string("--every"), std::string("1"), std::string("--burst"), std::string("16"),
        std::string("--stop-reading-after"), std::to_string(kReadBeforeStopping)})
    argv.push_back(std::move(a));
  if (requests_only) {
    argv.emplace_back("--requests-only");
  } else {
    argv.emplace_back("--flood");
    argv.emplace_back("1024");
  }
  return argv;
}

void BM_UnreadTunnelsAskingForKeyUpdates(benchmark::State& state) {
  const bool take_over = state.range(0) != 0;
  const auto certs = zelpor::test::RelayCertificates::make({"localhost"});
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(certs.ca);
  context.set_verify_mode(asio::ssl::verify_peer);
  ws::TlsTransport::prepare_context(context.native_handle());
  zelpor::core::set_tls_record_take_over(take_over);
  for (auto _ : state) {
    zelpor::test::ChildProcess forwarder(flooding_forwarder(certs, {"--echo", "--port", "0"}));
    const std::string ready = "forwarder ready port=";
    if (!forwarder.wait_stdout_line() || forwarder.out().find(ready) == std::string::npos) {
      state.SkipWithError("the forwarder did not start");
      break;
    }
    const auto port =
        static_cast<uint16_t>(std::stoi(forwarder.out().substr(forwarder.out().find(ready) + ready.size())));
    asio::thread_pool pool(4);
    std::vector<std::shared_ptr<ws::TlsTransport>> tunnels;
    auto taken = std::make_shared<std::atomic<uint64_t>>(0);
    for (int i = 0; i < kTunnels; ++i) {
      auto tls =
          asio::co_spawn(pool, open_tunnel(context.native_handle(), port, take_over), asio::use_future).get();
      if (!tls) break;
      tunnels.push_back(tls);
      asio::co_spawn(pool, read_on(tls, taken), asio::detached);
    }
    if (tunnels.size() != kTunnels) {
      state.SkipWithError("a tunnel did not open as asked");
      break;
    }
    std::this_thread::sleep_for(10s);
    const long at_10s = resident_kib();
    const uint64_t taken_at_10s = taken->load();
    std::this_thread::sleep_for(80s);
    const long at_90s = resident_kib();
    const uint64_t taken_at_90s = taken->load();
    // The forwarder goes: the readers meet the connections' end.
    forwarder.kill_and_wait();
    pool.join();
    std::size_t unsent = 0;
    for (const auto& tls : tunnels) unsent = std::max(unsent, tls->unsent_bytes());
    state.counters["rss_10s_MB"] = double(at_10s) / 1024;
    state.counters["rss_90s_MB"] = double(at_90s) / 1024;
    state.counters["growth_MB"] = double(at_90s - at_10s) / 1024;
    state.counters["read_10s_to_90s_MB"] = double(taken_at_90s - taken_at_10s) / 1e6;
    state.counters["most_unsent_KiB"] = double(unsent) / 1024;
  }
  zelpor::core::set_tls_record_take_over(true);
}
BENCHMARK(BM_UnreadTunnelsAskingForKeyUpdates)
    ->ArgName("taken_over")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The KeyUpdate requests the forwarder reports in its connections' last
// lines ("asked for N KeyUpdates"), summed.
long requests_reported(const std::string& log) {
  const std::string mark = "asked for ";
  long sum = 0;
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    sum += std::stol(log.substr(at + mark.size()));
  return sum;
}

void BM_EngineSessionsOverUnreadTunnelsAskingForKeyUpdates(benchmark::State& state) {
  const bool take_over = state.range(0) != 0;
  const bool requests_only = state.range(1) != 0;
  // The engine's TLS contexts read the trust store once: one CA for every run.
  static const auto certs = [] {
    auto made = zelpor::test::RelayCertificates::make({zelpor::bench::kWorkerHost});
    ::setenv("SSL_CERT_FILE", made.ca.c_str(), 1);
    return made;
  }();
  const zelpor::bench::OpenFileLimit limit;
  constexpr const char* kKey = "00112233445566778899aabbccddeeff";
  SetTransportTls(1);
  SetWorkerHost(1, zelpor::bench::kWorkerHost);
  SetTlsRecordTakeOver(take_over ? 1 : 0);
  for (auto _ : state) {
    // The Worker over wss:// on 443 of its loopback address, answering the
    // upgrade itself.
    zelpor::test::ChildProcess forwarder(flooding_forwarder(
        certs, {"--websocket", "--bind", zelpor::bench::kRelayAddress, "--port", "443"}, requests_only));
    if (!forwarder.wait_stdout_line()) {
      state.SkipWithError("the forwarder did not start");
      break;
    }
    const uint16_t port = zelpor::test::free_loopback_port();
    if (StartProxy("127.0.0.1", port, "", kKey, 0) != 0) {
      state.SkipWithError("the engine did not start");
      break;
    }
    {
      std::vector<std::unique_ptr<zelpor::bench::SessionHolder>> clients;
      for (int i = 0; i < 2; ++i)
        clients.push_back(std::make_unique<zelpor::bench::SessionHolder>(
            port, std::string("dd") + kKey, 5, std::vector<std::string>{"--sink", "1", "--sizes", "2048"}));
      for (const auto& client : clients)
        if (client->line().find("\"held\":5") == std::string::npos)
          state.SkipWithError(client->line().c_str());
      std::this_thread::sleep_for(10s);
      const long at_10s = resident_kib();
      std::this_thread::sleep_for(80s);
      const long at_90s = resident_kib();
      state.counters["rss_10s_MB"] = double(at_10s) / 1024;
      state.counters["rss_90s_MB"] = double(at_90s) / 1024;
      state.counters["growth_MB"] = double(at_90s - at_10s) / 1024;
    }
    const auto stop_began = std::chrono::steady_clock::now();
    StopProxy();
    state.counters["stop_s"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_began).count();
    // The connections end with the proxy; the forwarder reports each.
    forwarder.drain_for(3s);
    forwarder.kill_and_wait();
    state.counters["key_updates_asked_M"] = double(requests_reported(forwarder.err())) / 1e6;
  }
  SetTlsRecordTakeOver(1);
}
BENCHMARK(BM_EngineSessionsOverUnreadTunnelsAskingForKeyUpdates)
    ->ArgNames({"taken_over", "requests_only"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
