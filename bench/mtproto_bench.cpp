// Wire-format hot paths: AES-256-CTR, packet splitting with re-encryption,
// WebSocket masking, and FakeTLS records over a loopback TCP connection.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include "mtproto/crypto.h"
#include "mtproto/faketls.h"

namespace {

using namespace zelpor::mtproto;
namespace asio = boost::asio;
using asio::ip::tcp;

// Unlisted bytes are zero. A stream built from kKey and kIv stands for the client's side and one
// from kUplinkKey and kUplinkIv for the re-encrypted side; two streams given the same pair produce
// the same keystream, so one undoes the other.
constexpr std::array<std::uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr std::array<std::uint8_t, 16> kIv = {9, 9, 9};
constexpr std::array<std::uint8_t, 32> kUplinkKey = {7, 7, 7};
constexpr std::array<std::uint8_t, 16> kUplinkIv = {3, 3};

void BM_AesCtrApply(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(size, 0x5A);
  // Built once outside the loop, so key set-up is not timed and each pass continues the keystream
  // over the previous pass's output.
  AesCtrStream stream(kKey, kIv);
  for (auto _ : state) {
    stream.apply(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AesCtrApply)->Arg(64)->Arg(1024)->Arg(16384)->Arg(65536);

// A relay's chunk: decrypted with one stream and re-encrypted with another
// in one pass; bytes counted once.
void BM_ApplyKeystreams(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buf(size, 0x5A);
  AesCtrStream decryptor(kKey, kIv);
  AesCtrStream encryptor(kUplinkKey, kUplinkIv);
  for (auto _ : state) {
    apply_keystreams(buf, decryptor, encryptor);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ApplyKeystreams)->Arg(1024)->Arg(16384)->Arg(65536);

// Client reads of about 64 KiB, each holding whole Intermediate packets of
// the given size; the wire bytes are prepared by a client stream beforehand.
void BM_TranscryptBuffer(benchmark::State& state) {
  const auto packet = static_cast<std::size_t>(state.range(0));
  // 64-byte packets give 1024 per read and 16384-byte ones give 4; a packet above 64 KiB would
  // still give one.
  const std::size_t per_read = std::max<std::size_t>(1, 65536 / packet);
  const std::size_t read_size = per_read * packet;
  // About 32 MiB of wire: with 65536-byte reads that makes 512 of them before the streams must
  // start over.
  const std::size_t reads = std::max<std::size_t>(4, (32u << 20) / read_size);

  std::vector<std::uint8_t> wire(reads * read_size);
  for (std::size_t at = 0; at < wire.size(); at += packet) {
    // The Intermediate length prefix is little-endian and leaves out its own four bytes: a 64-byte
    // packet carries 60, written as 3C 00 00 00. A packet size below 4 would wrap around.
    const auto len = static_cast<std::uint32_t>(packet - 4);
    for (int i = 0; i < 4; ++i) wire[at + i] = static_cast<std::uint8_t>(len >> (8 * i));
  }
  AesCtrStream client(kKey, kIv);
  // Encrypted as one continuous stream, so the reads decrypt correctly only in order from the
  // first.
  client.apply(wire);

  MessageBatch batch;
  // Starting at the end makes the first iteration build the splitter and both streams.
  std::size_t next = reads;
  std::unique_ptr<PacketSplitter> splitter;
  std::unique_ptr<AesCtrStream> decryptor;
  std::unique_ptr<AesCtrStream> encryptor;
  for (auto _ : state) {
    // Going back to the first read needs a decryptor at keystream position zero and a splitter
    // with no carried state; otherwise the length prefixes would decrypt to garbage. The
    // rebuilding is kept out of the timing.
    if (next == reads) {
      state.PauseTiming();
      splitter = std::make_unique<PacketSplitter>(TransportTag::Intermediate);
      decryptor = std::make_unique<AesCtrStream>(kKey, kIv);
      encryptor = std::make_unique<AesCtrStream>(kUplinkKey, kUplinkIv);
      next = 0;
      state.ResumeTiming();
    }
    batch.clear();
    transcrypt_buffer(*splitter, std::span(wire).subspan(next * read_size, read_size), *decryptor, *encryptor,
                      batch);
    benchmark::DoNotOptimize(batch.size());
    ++next;
  }
  // In passthrough the packets are no longer split, so the figure would not measure what it
  // claims.
  if (splitter->passthrough()) state.SkipWithError("splitter fell back to passthrough");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_read));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read_size));
}
BENCHMARK(BM_TranscryptBuffer)->Arg(64)->Arg(1024)->Arg(16384);

struct LoopbackPair {
  LoopbackPair() : engine(ctx), peer(ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(engine);
  }
  // Declared before the sockets so that it is destroyed after them.
  asio::io_context ctx;
  tcp::socket engine;
  tcp::socket peer;
};

// write_faketls_records of 64 KiB per call; a thread drains the other end.
void BM_FaketlsWrite(benchmark::State& state) {
  LoopbackPair pair;
  // Uses blocking reads, so it needs no turn of the io_context; it ends when the shutdown below
  // brings end of file.
  std::thread drain([&] {
    std::vector<std::uint8_t> buf(1 << 20);
    boost::system::error_code ec;
    while (!ec) pair.peer.read_some(asio::buffer(buf), ec);
  });
  const std::vector<std::uint8_t> data(65536, 0x42);
  bool failed = false;
  asio::co_spawn(
      pair.ctx,
      [&]() -> asio::awaitable<void> {
        // The timed loop runs inside the coroutine, on the thread that calls run(); run() returns
        // once the loop is over and no work is left.
        for (auto _ : state)
          if (!(co_await write_faketls_records(pair.engine, data)).ok()) failed = true;
      },
      asio::detached);
  pair.ctx.run();
  // Must come before the join, or the drain thread would wait in read_some forever.
  pair.engine.shutdown(tcp::socket::shutdown_both);
  drain.join();
  if (failed) state.SkipWithError("write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
// Wall time, since the cost includes waiting for the other thread to empty the socket.
BENCHMARK(BM_FaketlsWrite)->UseRealTime();

// read_faketls_record of 16 KiB records that a thread keeps sending.
void BM_FaketlsRead(benchmark::State& state) {
  LoopbackPair pair;
  constexpr std::size_t kRecord = 16384;
  std::vector<std::uint8_t> records;
  // Sixteen records per write, 256 KiB of payload plus headers, so that the feeding thread makes
  // few system calls per record.
  for (int i = 0; i < 16; ++i) {
    const auto header = application_data_header(kRecord);
    records.insert(records.end(), header.begin(), header.end());
    records.insert(records.end(), kRecord, 0x24);
  }
  std::thread feed([&] {
    boost::system::error_code ec;
    while (!ec) asio::write(pair.peer, asio::buffer(records), ec);
  });
  std::vector<std::uint8_t> buffer(kMaxTlsReadPayload);
  bool failed = false;
  asio::co_spawn(
      pair.ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          auto record = co_await read_faketls_record(pair.engine, buffer);
          if (!record.ok() || record->size() != kRecord) failed = true;
        }
      },
      asio::detached);
  pair.ctx.run();
  // The feeder may be blocked on a full socket; shutting down and closing this end makes its write
  // fail, which ends its loop so that the join can return.
  pair.engine.shutdown(tcp::socket::shutdown_both);
  pair.engine.close();
  feed.join();
  if (failed) state.SkipWithError("read failed");
  // Counts payload only, without the record headers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecord));
}
BENCHMARK(BM_FaketlsRead)->UseRealTime();

}  // namespace
