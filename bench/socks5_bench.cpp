// SOCKS5 Telegram sessions end to end on loopback, run inside
// scripts/isolated: the engine's sessions on a local port, the Worker played
// by tests/relay/relay.js on port 80 of 127.0.0.81 (worker.socks5.test in
// tests/fixtures/hosts), clients written here from the protocols.
//   - throughput of whole sessions (greeting, CONNECT, init, 4 MiB echoed)
//     at 1 and 16 sessions at once, against a plain TCP forwarder in front
//     of a local echo server in the same run;
//   - connect-to-first-byte with a warm pool and with the pools drained.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/runtime.h"
#include "core/settings.h"
#include "mtproto/crypto.h"
#include "runtime/spawn.h"
#include "socks5/session.h"
#include "socks5/warm_pool.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace zelpor;
using namespace std::chrono_literals;

constexpr const char* kWorkerHost = "worker.socks5.test";
constexpr const char* kWorkerAddress = "127.0.0.81";
// 4 << 20 is 4194304 bytes, exactly 64 chunks of 65536. The writer sends whole chunks, so an exact
// multiple keeps the bytes sent equal to the bytes awaited.
constexpr std::size_t kSessionBytes = 4 << 20;
constexpr std::size_t kChunk = 64 << 10;

// The path is built from the location of this source file as the compiler saw it, so the source
// tree must still be there when the benchmark runs.
std::string relay_script() {
  return (std::filesystem::path(__FILE__).parent_path() / ".." / "tests" / "relay" / "relay.js").string();
}

// relay.js on port 80 of the Worker's loopback address, for the whole run.
class WorkerStandIn {
 public:
  // Starts node with its standard output on a pipe and blocks until the first line arrives. If the
  // pipe or the fork fails, or node exits early, ready_ stays false and the benchmarks skip
  // themselves.
  WorkerStandIn() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // Read before the fork so that the child can tell whether its parent is still the same
    // process.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // The shared Bench is never deleted, so its destructor does not stop node; this signal does
      // when the parent goes away. The parent may already have died before prctl took effect,
      // which the getppid() check catches.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(1);
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      const std::string script = relay_script();
      execlp("node", "node", script.c_str(), "--port", "80", "--bind", kWorkerAddress, (char*)nullptr);
      // Reached only when execlp fails. _exit skips the exit handlers and buffers inherited from
      // the parent.
      _exit(127);
    }
    // The parent must drop its copy of the write end; otherwise fgets would never see end of file
    // if node died without printing.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[256] = {};
    ready_ = fgets(line, sizeof line, out) != nullptr && std::string(line).starts_with("relay ready");
    fclose(out);
  }
  ~WorkerStandIn() {
    // The test also keeps -1 away from kill(), where it would address every process the caller may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Takes the acceptor by reference, so the acceptor must outlive the loop. Each session runs
// detached with its own child token, and an accept error ends the loop.
rt::Task<void> accept_socks5(tcp::acceptor& acceptor, rt::CancellationToken token) {
  for (;;) {
    tcp::socket client(core::engine_executor());
    auto [ec] = co_await acceptor.async_accept(client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    rt::spawn_detached(core::engine_executor(),
                       socks5::handle_socks5_client(std::move(client), token.child_token()));
  }
}

// One direction of a forwarded connection. Two of these run per client, and the shared pointers
// keep both sockets open until the later one ends.
rt::Task<void> copy_one_way(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] =
        co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) break;
  }
  // Passes the end of the stream on as a half-close, so the opposite direction can still deliver
  // what is under way. An error here is ignored because the peer may already be gone.
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Holds the last reference to the peer once the accept loop moves on, so returning closes the
// connection.
rt::Task<void> echo_one(std::shared_ptr<tcp::socket> peer) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await peer->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, wn] =
        co_await asio::async_write(*peer, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return;
  }
}

rt::Task<void> accept_echo(tcp::acceptor& acceptor) {
  for (;;) {
    auto peer = std::make_shared<tcp::socket>(core::engine_executor());
    auto [ec] = co_await acceptor.async_accept(*peer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    rt::spawn_detached(core::engine_executor(), echo_one(peer));
  }
}

// A plain TCP forwarder: every client is joined to a new connection to the
// echo server and the bytes are copied both ways.
rt::Task<void> accept_forward(tcp::acceptor& acceptor, tcp::endpoint echo) {
  for (;;) {
    auto client = std::make_shared<tcp::socket>(core::engine_executor());
    auto [ec] = co_await acceptor.async_accept(*client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto upstream = std::make_shared<tcp::socket>(core::engine_executor());
    // The upstream connection is made before the next client is accepted. If it fails, both shared
    // pointers go out of scope and the client is closed.
    auto [cec] = co_await upstream->async_connect(echo, asio::as_tuple(asio::use_awaitable));
    if (cec) continue;
    // Turns off Nagle's algorithm on both legs, so small pieces are not held back waiting for
    // acknowledgements.
    client->set_option(tcp::no_delay(true));
    upstream->set_option(tcp::no_delay(true));
    rt::spawn_detached(core::engine_executor(), copy_one_way(client, upstream));
    rt::spawn_detached(core::engine_executor(), copy_one_way(upstream, client));
  }
}

// Everything the benchmarks share, built once.
struct Bench {
  // Port 0 lets the kernel choose free ports; clients read them back through local_endpoint(). The
  // settings are written before the accept loops start, so no session begins with the earlier
  // values.
  Bench()
      : socks5(core::engine_executor(), {asio::ip::make_address("127.0.0.1"), 0}),
        echo(core::engine_executor(), {asio::ip::make_address("127.0.0.1"), 0}),
        forwarder(core::engine_executor(), {asio::ip::make_address("127.0.0.1"), 0}) {
    auto& settings = core::engine_settings();
    settings.tls_enabled.store(false);
    settings.custom_worker_enabled.store(true);
    settings.socks5_uplink_mode.store(0);
    core::cf_proxy_state().write([](core::CfProxyState& s) { s.custom_worker = kWorkerHost; });
    rt::spawn_detached(core::engine_executor(), accept_socks5(socks5, token));
    rt::spawn_detached(core::engine_executor(), accept_echo(echo));
    rt::spawn_detached(core::engine_executor(), accept_forward(forwarder, echo.local_endpoint()));
  }
  // Members are built in this order, so node is forked and has reported before the acceptors below
  // open. The child therefore does not inherit these listening sockets.
  WorkerStandIn worker;
  rt::CancellationToken token;
  tcp::acceptor socks5;
  tcp::acceptor echo;
  tcp::acceptor forwarder;
};

Bench& bench() {
  // Never deleted, because the detached accept loops keep references to its acceptors until the
  // process ends.
  static Bench* shared = new Bench;
  return *shared;
}

// A SOCKS5 client of one Telegram session: greeting, CONNECT to DC 2,
// then a secret-less init towards the data centre.
struct TelegramClient {
  // Declared before the socket that is built on it. Nothing runs this context: the client makes
  // blocking calls only, which do not need it.
  asio::io_context io;
  tcp::socket socket{io};
  mtproto::UpstreamInit init = mtproto::generate_upstream_init(mtproto::TransportTag::Intermediate, 2);

  bool open(uint16_t port) {
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    socket.set_option(tcp::no_delay(true));
    // Version 5, one method offered, method 0 (no authentication).
    const std::array<uint8_t, 3> greeting{5, 1, 0};
    // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), four address bytes,
    // then the port in network order: 1 * 256 + 187 = 443.
    const std::array<uint8_t, 10> connect{5, 1, 0, 1, 149, 154, 167, 51, 1, 187};
    std::array<uint8_t, 10> reply{};
    asio::write(socket, asio::buffer(greeting), ec);
    asio::read(socket, asio::buffer(reply.data(), 2), ec);
    asio::write(socket, asio::buffer(connect), ec);
    // An IPv4 reply is 4 header bytes, 4 address bytes and 2 port bytes, 10 in all. Its second
    // byte is the result code, where 0 means success.
    asio::read(socket, asio::buffer(reply), ec);
    return !ec && reply[1] == 0;
  }
};

// Sends `total` bytes and reads them back at once (two threads).
bool echo_through(tcp::socket& socket, std::size_t total, const std::function<void(std::span<uint8_t>)>& seal,
                  const std::function<void(std::span<uint8_t>)>& open_back) {
  // Shared by both threads, so an error on one side ends the loop on the other. Writing needs its
  // own thread: sending everything before reading could fill the socket buffers along the path and
  // stall both ends.
  std::atomic<bool> ok{true};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(kChunk, 0x42);
    boost::system::error_code ec;
    for (std::size_t sent = 0; sent < total && ok; sent += chunk.size()) {
      // seal works in place, so the chunk has to be refilled; otherwise the next pass would seal
      // bytes that are already sealed.
      std::fill(chunk.begin(), chunk.end(), 0x42);
      seal(chunk);
      asio::write(socket, asio::buffer(chunk), ec);
      if (ec) ok = false;
    }
  });
  std::vector<uint8_t> back(kChunk);
  boost::system::error_code ec;
  for (std::size_t got = 0; got < total && ok;) {
    const std::size_t n = socket.read_some(asio::buffer(back), ec);
    if (ec) {
      ok = false;
      break;
    }
    // read_some may return any length up to a chunk, so open_back sees pieces that need not match
    // the written ones. They arrive in stream order, which is what a running cipher needs.
    open_back(std::span<uint8_t>(back.data(), n));
    got += n;
  }
  // The writer uses locals of this function by reference, so it must be joined on success and on
  // failure alike.
  writer.join();
  return ok;
}

void run_sessions(benchmark::State& state, bool through_socks5) {
  auto& b = bench();
  if (!b.worker.ready()) {
    state.SkipWithError("relay stand-in did not start (run inside scripts/isolated)");
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
      // Capturing by reference is sound because every thread is joined before failures and the
      // vector go out of scope.
      threads.emplace_back([&] {
        TelegramClient client;
        if (through_socks5) {
          if (!client.open(b.socks5.local_endpoint().port())) return void(++failures);
          // The init goes out as generated, ahead of the sealed data. From then on the client's
          // own encryptor and decryptor carry their state from chunk to chunk.
          asio::write(client.socket, asio::buffer(client.init.init));
          auto seal = [&](std::span<uint8_t> d) { client.init.encryptor.apply(d); };
          auto open_back = [&](std::span<uint8_t> d) { client.init.decryptor.apply(d); };
          if (!echo_through(client.socket, kSessionBytes, seal, open_back)) ++failures;
        } else {
          boost::system::error_code ec;
          client.socket.connect(b.forwarder.local_endpoint(), ec);
          if (ec) return void(++failures);
          // The baseline does no cipher work on its data, so the gap to the SOCKS5 figure includes
          // the client's own sealing and opening.
          auto none = [](std::span<uint8_t>) {};
          if (!echo_through(client.socket, kSessionBytes, none, none)) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failures > 0) {
      state.SkipWithError("a session failed");
      return;
    }
  }
  // Each echoed byte is counted once although it travels out and back. For 16 sessions an
  // iteration is 16 * 4194304 = 67108864 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sessions * kSessionBytes);
}

void BM_Socks5WorkerSessions(benchmark::State& state) { run_sessions(state, true); }
void BM_PlainForwarderSessions(benchmark::State& state) { run_sessions(state, false); }

// From the TCP connect to the first echoed byte; the pools are drained
// before each cold run and filled before each warm one.
void connect_to_first_byte(benchmark::State& state, bool warm) {
  auto& b = bench();
  if (!b.worker.ready()) {
    state.SkipWithError("relay stand-in did not start (run inside scripts/isolated)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Drained in the warm case too, so each run starts from the same state and does not profit
    // from connections left by the one before.
    socks5::drain_warm_pools();
    if (warm) {
      socks5::spawn_warm_top_up(kWorkerHost, 2, false, b.token);
      const auto until = std::chrono::steady_clock::now() + 5s;
      // The top-up runs in the background, so this polls until one connection is ready. After five
      // seconds the run goes ahead regardless. The data centre and flag match those given to the
      // top-up.
      while (socks5::warm_pool_entry(2, false)->ready() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(1ms);
    }
    TelegramClient client;
    // One small frame of the intermediate transport: a 4-byte length, then 4 zero bytes of
    // payload. On a little-endian machine it reads 04 00 00 00 00 00 00 00 before encryption.
    std::vector<uint8_t> first(8, 0);
    const uint32_t length = 4;
    std::memcpy(first.data(), &length, 4);
    client.init.encryptor.apply(first);
    // The init and the first frame are joined so that one write carries both. Only the frame was
    // encrypted above.
    std::vector<uint8_t> wire(client.init.init.begin(), client.init.init.end());
    wire.insert(wire.end(), first.begin(), first.end());
    // Generating the init and filling the pool stay outside the measurement; the TCP connect and
    // the SOCKS5 exchange are inside it.
    state.ResumeTiming();
    if (!client.open(b.socks5.local_endpoint().port())) {
      state.SkipWithError("SOCKS5 CONNECT failed");
      return;
    }
    asio::write(client.socket, asio::buffer(wire));
    // A single byte is enough to stop the clock, so it is read without being decrypted.
    std::array<uint8_t, 1> byte{};
    boost::system::error_code ec;
    asio::read(client.socket, asio::buffer(byte), ec);
    if (ec) {
      state.SkipWithError("no echo");
      return;
    }
  }
}

void BM_Socks5ConnectToFirstByteWarm(benchmark::State& state) { connect_to_first_byte(state, true); }
void BM_Socks5ConnectToFirstByteCold(benchmark::State& state) { connect_to_first_byte(state, false); }

// The sessions run on other threads, so wall time is what counts. The argument is the number of
// sessions at once, the same for both paths so that their rows can be compared.
BENCHMARK(BM_Socks5WorkerSessions)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainForwarderSessions)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Socks5ConnectToFirstByteWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Socks5ConnectToFirstByteCold)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
