// WebSocket tunnel throughput: framing from memory, and sending and
// receiving over a loopback tunnel.
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "ws/frame.h"
#include "ws/frame_reader.h"
#include "ws/send.h"
#include "ws/tls_records.h"
#include "ws/transport.h"
#include "ws/ws_stream.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace zelpor;
using Bytes = std::vector<uint8_t>;

// Each pass builds a new frame from the same payload, so the time includes making the frame's
// buffer as well as the header and the masking. The rate counts payload bytes only, without the
// header.
void BM_FrameBuildAndMask(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = ws::build_ws_frame(ws::kOpBinary, payload, true, true);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameBuildAndMask)->Arg(1024)->Arg(65536);

void BM_FrameParseAndUnmask(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  const Bytes frame = ws::build_ws_frame(ws::kOpBinary, payload, true, true);
  Bytes out(payload.size());
  for (auto _ : state) {
    auto h = ws::parse_ws_frame_header(frame);
    // Unmasking goes into a separate buffer and leaves the frame as built, so every pass starts
    // from the same masked bytes.
    ws::mask_copy(out.data(), frame.data() + h->header_size, h->length, h->key);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FrameParseAndUnmask)->Arg(1024)->Arg(65536);

// One TLS 1.3 record sealed by a taken-over connection: with the AEAD
// context kept across records (context_per_record 0) or made for each
// record, as a write of one record makes it (context_per_record 1), which
// is what an idle connection saves by holding only its keys.
void BM_TlsRecordSeal(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  const bool context_per_record = state.range(1) != 0;
  const Bytes secret(32, 0x11);
  ws::TrafficKeys keys;
  if (!keys.derive(ws::kTlsAes128GcmSha256, secret, 0)) {
    state.SkipWithError("keys not derived");
    return;
  }
  // Room for the whole sealed record: header, payload, the one content type byte that TLS 1.3
  // encrypts with it, and the tag. For 100 bytes of payload that is 5 + 100 + 1 + 16 = 122.
  Bytes record(ws::kRecordHeaderLength + payload.size() + 1 + ws::kAeadTagLength);
  const std::span<const uint8_t> piece{payload};
  std::optional<ws::RecordCipher> kept;
  if (!context_per_record) kept.emplace(true);
  for (auto _ : state) {
    // Declared inside the loop, so a per-record context is made and destroyed within the timed
    // pass. In the other case it stays empty and the one in `kept` is used.
    std::optional<ws::RecordCipher> own;
    ws::RecordCipher& sealer = context_per_record ? own.emplace(true) : *kept;
    benchmark::DoNotOptimize(sealer.seal(keys, ws::kContentApplicationData, {&piece, 1}, record.data()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TlsRecordSeal)
    ->ArgNames({"bytes", "context_per_record"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({16384, 0})
    ->Args({16384, 1});

// A tunnel over a loopback TCP connection; the far end is a plain socket.
struct LoopbackTunnel {
  // Declared first so that it is destroyed last: the sockets below run on its executor.
  asio::thread_pool pool{2};
  tcp::socket far{pool};
  ws::WsStreamPtr stream;

  LoopbackTunnel() {
    // Port 0 lets the system pick a free port. One thread can connect and then accept, because the
    // listening socket queues the finished connection.
    tcp::acceptor acceptor(pool, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket near(pool);
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
    near.set_option(tcp::no_delay(true));
    stream = std::make_shared<ws::WsStream>(ws::make_tcp_transport(std::move(near)), ws::BufferedReader{},
                                            "bench.local", "UNKNOWN");
  }
  // Blocks the calling thread until the pool's threads have finished the task, so arguments the
  // task holds by reference need only outlive this call. An exception from the task is rethrown by
  // get(); otherwise the optional holds a value.
  template <class T>
  T run(ws::Task<T> task) {
    auto f = asio::co_spawn(pool, as_optional(std::move(task)), asio::use_future);
    return std::move(*f.get());
  }
  template <class T>
  static ws::Task<std::optional<T>> as_optional(ws::Task<T> t) {
    co_return co_await std::move(t);
  }
};

// Spreads the cost of one spawn and one wait on a future over many messages. A pass at 65536 bytes
// moves 64 * 65536 bytes, 4 MiB.
constexpr int kMessagesPerRound = 64;

void BM_TunnelSend(benchmark::State& state) {
  LoopbackTunnel t;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const Bytes payload(size, 0x5a);
  std::atomic<bool> done{false};
  // Keeps emptying the far end, as sends would otherwise stall once the socket buffers were full.
  std::thread drain([&] {
    Bytes sink(1 << 20);
    boost::system::error_code ec;
    while (!done && !ec) t.far.read_some(asio::buffer(sink), ec);
  });
  for (auto _ : state) {
    auto ok = t.run([](ws::WsStreamPtr s, const Bytes& p) -> ws::Task<bool> {
      for (int i = 0; i < kMessagesPerRound; ++i)
        if (!co_await ws::ws_send(s, p)) co_return false;
      co_return true;
    }(t.stream, payload));
    if (!ok) state.SkipWithError("send failed");
  }
  done = true;
  // The drain thread may be blocked in a read, where it can't see `done`. The shutdown ends that
  // read, so it has to come before the join.
  t.far.shutdown(tcp::socket::shutdown_both);
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerRound * state.range(0));
}
// The work runs on the pool's threads while this one waits, so its own CPU time would understate
// the cost; rates use wall time.
BENCHMARK(BM_TunnelSend)->Arg(1024)->Arg(65536)->UseRealTime();

void BM_TunnelReceive(benchmark::State& state) {
  LoopbackTunnel t;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes round;
  // The frames are laid end to end once, before timing. The feeder repeats this block without
  // regard to passes: frames that one pass leaves unread are taken by the next.
  for (int i = 0; i < kMessagesPerRound; ++i) {
    auto f = ws::build_ws_frame(ws::kOpBinary, Bytes(size, 0x5a), false, true);
    round.insert(round.end(), f.begin(), f.end());
  }
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    boost::system::error_code ec;
    while (!done && !ec) asio::write(t.far, asio::buffer(round), ec);
  });
  rt::ByteVector message;
  for (auto _ : state) {
    auto ok = t.run([](ws::WsStreamPtr s, rt::ByteVector& m) -> ws::Task<bool> {
      for (int i = 0; i < kMessagesPerRound; ++i)
        if (!co_await ws::ws_poll_read_frame_into(s, m)) co_return false;
      co_return true;
    }(t.stream, message));
    if (!ok) state.SkipWithError("receive failed");
  }
  // The feeder checks `done` only between whole blocks and may be stuck in a write that nobody
  // reads any more. The tunnel is therefore dropped and the far end closed before the join.
  done = true;
  t.stream.reset();
  t.far.close();
  feeder.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessagesPerRound * state.range(0));
}
BENCHMARK(BM_TunnelReceive)->Arg(1024)->Arg(65536)->UseRealTime();

}  // namespace
