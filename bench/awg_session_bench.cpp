// AmneziaWG session: IP packets per second through a running session at 64
// and 1280 bytes, on the send path (stamp, seal, send on the session's
// socket, as the SOCKS5 relay does) and on the receive path (the UDP
// receive and dispatch tasks deliver to a flow, read by the benchmark);
// and the round-trip time of one UDP datagram through wireguard-go, next to
// the same echo reached directly.
//
// The round trip needs a network namespace of the process's own (root, as
// under scripts/isolated); without one that benchmark reports an error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "awg/io/acquire.h"
#include "awg/ip_udp.h"
#include "core/random.h"
#include "awg/io/session.h"
#include "awg/io/tunnel.h"
#include "awg/tunnel_support.h"
#include "awg/wire_profiles.h"
#include "support/wireguard_go.h"
#include "awg/primitives/x25519.h"
#include "core/log.h"
#include "core/runtime.h"
#include "engine/c_api.h"
#include "shared_fixture.h"
#include "runtime/strand.h"

namespace {

using namespace zelpor::awg;
namespace rt = zelpor::rt;
namespace core = zelpor::core;
namespace test = zelpor::awg::test;
using namespace std::chrono_literals;

constexpr int kBatch = 256;
constexpr uint16_t kFlowPort = 40000;

bool g_own_namespace = false;

std::vector<uint8_t> packet_of(std::size_t len, uint16_t destination_port) {
  constexpr std::size_t kHeaders = 28;  // IPv4 and UDP
  return test::build_ipv4_udp(test::UdpDatagram{
      {10, 9, 0, 2}, kFlowPort, {10, 9, 0, 1}, destination_port, std::vector<uint8_t>(len - kHeaders, 0x5A)});
}

// A running session whose peer is a plain socket of the benchmark on
// loopback, with keypairs made directly (no handshake): the peer's keys
// seal what the receive path opens.
struct LoopbackSession {
  LoopbackSession() {
    const test::LoopbackUdp bound = test::bind_loopback_udp();
    peer_fd = bound.fd;
    const int small = 64 << 10;
    ::setsockopt(peer_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    const rt::Executor executor = core::engine_executor();
    const UdpEndpoint remote(boost::asio::ip::address_v4::loopback(), bound.port);
    std::shared_ptr<UdpSocket> socket = UdpSocket::open_connected(executor, remote, 8 << 20, 4 << 20).value();
    test::connect_loopback(peer_fd, socket->local_endpoint()->port());

    std::array<uint8_t, 32> a{}, b{};
    core::random_bytes(a);
    core::random_bytes(b);
    auto config = std::make_shared<const AwgConfig>(test::client_profile({}, endpoint_text(remote)));
    peer_keys = transport_keys_new(b, a, 2, 1, AwgTimers{}, false);
    auto peer = peer_state_from_config(config, transport_keys_new(a, b, 1, 2, AwgTimers{}, true));
    session =
        start_peer_session(executor, remote, std::move(socket), std::move(peer), config, tunnel_generation());
    flow = open_flow(session, "bench");
  }
  ~LoopbackSession() {
    flow.reset();
    cancel_session(*session);
    ::close(peer_fd);
  }

  int peer_fd = -1;
  std::unique_ptr<TransportKeys> peer_keys;
  std::shared_ptr<AwgPeerSession> session;
  std::optional<AwgFlow> flow;
};

rt::Task<bool> send_batch(AwgPeerSession& session, const std::vector<uint8_t>& packet) {
  for (int i = 0; i < kBatch; ++i) {
    session.last_tx_unix.store(static_cast<uint64_t>(core::unix_time_secs()), std::memory_order_relaxed);
    auto out = send_ip_packet(*session.peer, packet);
    if (!out) co_return false;
    if (!co_await session.send_datagram(out->datagram)) co_return false;
  }
  co_return true;
}

void BM_SessionSend(benchmark::State& state) {
  LoopbackSession loop;
  const auto packet = packet_of(static_cast<std::size_t>(state.range(0)), 7777);
  for (auto _ : state) {
    if (!test::run(send_batch(*loop.session, packet))) state.SkipWithError("send failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_SessionSend)->Arg(64)->Arg(1280)->UseRealTime();

rt::Task<bool> receive_batch(AwgFlow& flow) {
  for (int i = 0; i < kBatch; ++i) {
    if (!co_await flow.next_packet()) co_return false;
  }
  co_return true;
}

// Two threads seal and send to the session as fast as they can; the
// benchmark counts what the flow is handed (what the kernel or a full
// queue dropped is not counted).
void BM_SessionReceive(benchmark::State& state) {
  LoopbackSession loop;
  const auto packet = packet_of(static_cast<std::size_t>(state.range(0)), kFlowPort);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&] {
      std::vector<uint8_t> datagram;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!encapsulate_transport(*loop.peer_keys, 4, packet, datagram).ok()) return;
        if (::send(loop.peer_fd, datagram.data(), datagram.size(), 0) > 0)
          sent.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto _ : state) {
    if (!test::run(receive_batch(*loop.flow))) state.SkipWithError("the flow ended");
  }
  stop = true;
  for (auto& t : senders) t.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  state.counters["offered"] =
      benchmark::Counter(static_cast<double>(sent.load()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionReceive)->Arg(64)->Arg(1280)->UseRealTime();

// wireguard-go with its echo, and a flow through it, for the process's life.
struct WireguardGoTunnel {
  WireguardGoTunnel() {
    std::array<uint8_t, 32> peer_private{}, client_private{};
    core::random_bytes(peer_private);
    clamp_scalar(peer_private);
    core::random_bytes(client_private);
    clamp_scalar(client_private);
    const std::string interface = "zwgb" + std::to_string(::getpid() % 100000);
    peer = std::make_unique<zelpor::test::WireguardGo>(interface);
    if (auto failed =
            zelpor::test::bring_up(*peer, interface, peer_private, x25519_public_key(client_private))) {
      error = *failed;
      return;
    }
    echo = std::make_unique<zelpor::test::UdpEcho>("10.9.0.1");
    const std::string ini =
        "[Interface]\nPrivateKey = " + test::base64_of(client_private) +
        "\nAddress = 10.9.0.2/32\n[Peer]\nPublicKey = " + test::base64_of(x25519_public_key(peer_private)) +
        "\nEndpoint = 127.0.0.1:" + std::to_string(zelpor::test::kWgListenPort) + "\n";
    if (SetAwgConfig(ini.c_str()) != 0) {
      error = "the profile was refused";
      return;
    }
    flow = test::run(awg_acquire_tunnel("10.9.0.1:7777", {}));
    if (!flow) error = "no tunnel\n" + peer->log();
  }
  ~WireguardGoTunnel() {
    flow.reset();
    ResetAwgTunnel();
  }

  std::string error;
  std::unique_ptr<zelpor::test::WireguardGo> peer;
  std::unique_ptr<zelpor::test::UdpEcho> echo;
  std::optional<AwgFlow> flow;
};

std::unique_ptr<WireguardGoTunnel> g_tunnel;

WireguardGoTunnel* tunnel(benchmark::State& state) {
  return zelpor::bench::shared_fixture(state, g_own_namespace, g_tunnel);
}

// The same echo as the tunnel's, reached directly from a plain socket.
void BM_RoundTripPlainUdp(benchmark::State& state) {
  if (tunnel(state) == nullptr) return;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(zelpor::test::kWgEchoPort);
  ::inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> payload(static_cast<std::size_t>(state.range(0)) - 28, 0x5A), answer(2048);
  for (auto _ : state) {
    ::send(fd, payload.data(), payload.size(), 0);
    if (::recv(fd, answer.data(), answer.size(), 0) <= 0) {
      state.SkipWithError("no echo");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RoundTripPlainUdp)->Arg(64)->Arg(1280)->UseRealTime();

rt::Task<bool> round_trip(AwgFlow& flow, const std::vector<uint8_t>& packet) {
  if (co_await test::send_through(flow.session(), packet)) co_return false;
  auto answer = co_await rt::timeout(1s, flow.next_packet());
  co_return answer.ok() && answer.value().has_value();
}

// One IP/UDP packet through the session and wireguard-go to the echo and
// back to the flow.
void BM_RoundTripThroughWireguardGo(benchmark::State& state) {
  WireguardGoTunnel* t = tunnel(state);
  if (t == nullptr) return;
  const auto packet = packet_of(static_cast<std::size_t>(state.range(0)), zelpor::test::kWgEchoPort);
  for (auto _ : state) {
    if (!test::run(round_trip(*t->flow, packet))) {
      state.SkipWithError("no echo through the tunnel");
      break;
    }
  }
}
BENCHMARK(BM_RoundTripThroughWireguardGo)->Arg(64)->Arg(1280)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return zelpor::bench::run_in_own_namespace(argc, argv, g_own_namespace, g_tunnel);
}
