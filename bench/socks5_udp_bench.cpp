// SOCKS5 UDP echo through the engine and its AmneziaWG tunnel to Debian's
// wireguard-go, next to the same echo through wireguard-go alone, in one
// run: datagrams per second (one datagram in flight, and 32 in flight) and
// payload bytes per second at 64 and 1200 bytes, with the C++ allocations
// of the process per echoed datagram; the system calls of the engine's
// threads per echoed datagram (counted by strace, so in a case of their
// own); the heap one UDP target holds; the resident memory of many targets
// and what their close gives back; and associations opened and closed for
// one query each, as name lookups make them, with the heap's hand-back to
// the system on and off.
//
//   engine path:    SOCKS5 UDP client -> the engine's relay port -> the
//                   engine's tunnel -> wireguard-go "server" -> TUN -> echo
//   wireguard-go:   a socket in a second network namespace -> TUN ->
//                   wireguard-go "client" -> veth -> wireguard-go "server"
//                   -> TUN -> echo
//
// The echo (10.9.0.1:7777) sits on the server's TUN address. The process
// enters a network namespace of its own first (root, as under
// scripts/isolated), and a helper thread a second one joined to it by a
// veth pair; nothing leaves the machine.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <new>
#include <chrono>
#include <sstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "awg/io/flows.h"
#include "awg/io/tunnel.h"
#include "engine/c_api.h"
#include "shared_fixture.h"
#include "engine/session_api.h"
#include "socks5/udp_tunnel_peer.h"

namespace {

namespace test = zelpor::test;

constexpr const char* kEcho = "10.9.0.1";
constexpr uint16_t kEchoPort = test::kWgEchoPort;
constexpr int kWindow = 32;

bool g_own_namespace = false;

// Every C++ allocation of the process (the engine runs in it), counted.
std::atomic<uint64_t> g_allocations{0};

int udp_socket_to(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

constexpr uint16_t kProxyPort = 41080;

// Greeting and UDP ASSOCIATE on the engine; the relay socket connected to
// the port of the reply.
bool open_association(int& control_fd, int& relay_fd) {
  control_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(kProxyPort);
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control_fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return false;
  const uint8_t request[] = {5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (::send(control_fd, request, sizeof request, 0) != sizeof request) return false;
  uint8_t reply[12];
  size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t n = ::recv(control_fd, reply + got, sizeof reply - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  if (reply[3] != 0) return false;
  relay_fd = udp_socket_to("127.0.0.1", static_cast<uint16_t>(reply[10] << 8 | reply[11]));
  return true;
}

// The second namespace: a thread that stays in it and runs what it is
// given there (processes it starts and sockets it opens live there too).
class SecondNamespace {
 public:
  SecondNamespace() {
    thread_ = std::thread([this] {
      ready_.set_value(::unshare(CLONE_NEWNET) == 0);
      for (;;) {
        std::packaged_task<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
          if (jobs_.empty()) return;
          job = std::move(jobs_.front());
          jobs_.erase(jobs_.begin());
        }
        job();
      }
    });
    ok_ = ready_.get_future().get();
  }
  ~SecondNamespace() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool ok() const { return ok_; }
  template <class F>
  auto run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_all();
    return result.get();
  }

 private:
  std::thread thread_;
  std::promise<bool> ready_;
  bool ok_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::packaged_task<void()>> jobs_;
  bool stopping_ = false;
};

// Both paths to the echo, set up once for the process.
struct Paths {
  Paths() {
    const auto server = zelpor::test::new_x25519_key_pair();
    const auto engine = zelpor::test::new_x25519_key_pair();
    const auto client = zelpor::test::new_x25519_key_pair();
    const std::string suffix = std::to_string(::getpid() % 100000);
    server_wg = std::make_unique<test::WireguardGo>("zsb" + suffix);
    if (auto failed = test::bring_up(*server_wg, "zsb" + suffix, server.private_key, engine.public_key)) {
      error = *failed;
      return;
    }
    echo = std::make_unique<test::UdpEcho>(kEcho);
    if (!server_wg->configure("peer " + zelpor::awg::test::base64_of(client.public_key) +
                              " allowed-ips 10.9.0.3/32")) {
      error = "second peer refused\n" + server_wg->log();
      return;
    }

    // The engine: a SOCKS5 session, the profile, the WARP AmneziaWG intent.
    const std::string ini = zelpor::test::engine_profile(engine, server.public_key);
    if (SetAwgConfig(ini.c_str()) != 0 || StartSocks5Proxy("127.0.0.1", kProxyPort, 0) != 0) {
      error = "the engine did not start";
      return;
    }
    SetRouteIntent(4);

    // wireguard-go alone: its client in the second namespace, reached over
    // a veth pair.
    second = std::make_unique<SecondNamespace>();
    if (!second->ok()) {
      error = "no second namespace";
      return;
    }
    const std::string pid = std::to_string(::getpid());
    error = second->run([&]() -> std::string {
      const std::string client_if = "zsc" + suffix;
      if (test::run("ip link set lo up") != 0 ||
          test::run("ip link add zvb" + suffix + " type veth peer name zva" + suffix + " netns " + pid) !=
              0 ||
          test::run("ip address add 192.168.77.2/24 dev zvb" + suffix) != 0 ||
          test::run("ip link set zvb" + suffix + " up") != 0) {
        return "veth pair not set up";
      }
      client_wg = std::make_unique<test::WireguardGo>(client_if);
      const std::string key_path = "/tmp/" + client_if + ".key";
      {
        const mode_t old_mask = ::umask(077);
        std::ofstream(key_path) << zelpor::awg::test::base64_of(client.private_key) << "\n";
        ::umask(old_mask);
      }
      const bool configured = client_wg->configure(
          "private-key " + key_path + " peer " + zelpor::awg::test::base64_of(server.public_key) +
          " endpoint 192.168.77.1:" + std::to_string(test::kWgListenPort) + " allowed-ips 10.9.0.0/24");
      std::remove(key_path.c_str());
      if (!configured || test::run("ip address add 10.9.0.3/24 dev " + client_if) != 0 ||
          test::run("ip link set " + client_if + " up") != 0) {
        return "wireguard-go client not set up\n" + client_wg->log();
      }
      plain_fd = udp_socket_to(kEcho, kEchoPort);
      return {};
    });
    if (!error.empty()) return;
    if (test::run("ip address add 192.168.77.1/24 dev zva" + suffix) != 0 ||
        test::run("ip link set zva" + suffix + " up") != 0) {
      error = "veth pair not up";
      return;
    }
    if (!socks5_associate()) error = "no SOCKS5 UDP association";
  }
  ~Paths() {
    if (plain_fd >= 0) ::close(plain_fd);
    if (relay_fd >= 0) ::close(relay_fd);
    if (control_fd >= 0) ::close(control_fd);
    StopProxy();
    ResetAwgTunnel();
    if (second) second->run([&] { client_wg.reset(); });
  }

  bool socks5_associate() { return open_association(control_fd, relay_fd); }
  void close_association() {
    ::close(std::exchange(relay_fd, -1));
    ::close(std::exchange(control_fd, -1));
  }

  std::string error;
  std::unique_ptr<test::WireguardGo> server_wg;
  std::unique_ptr<test::UdpEcho> echo;
  std::unique_ptr<SecondNamespace> second;
  std::unique_ptr<test::WireguardGo> client_wg;
  int plain_fd = -1;
  int control_fd = -1;
  int relay_fd = -1;
};

std::unique_ptr<Paths> g_paths;

Paths* paths(benchmark::State& state) {
  return zelpor::bench::shared_fixture(state, g_own_namespace, g_paths);
}

// `window` datagrams out, then as many answers back, on a connected socket;
// `header` goes in front of each payload (the SOCKS5 UDP header, or none).
bool echo_round(int fd, const std::vector<uint8_t>& datagram, std::vector<uint8_t>& answer, int window) {
  for (int i = 0; i < window; ++i) {
    if (::send(fd, datagram.data(), datagram.size(), 0) < 0) return false;
  }
  for (int i = 0; i < window; ++i) {
    if (::recv(fd, answer.data(), answer.size(), 0) <= 0) return false;
  }
  return true;
}

void run_echo(benchmark::State& state, int fd, const std::vector<uint8_t>& header) {
  const auto payload_len = static_cast<std::size_t>(state.range(0));
  const int window = static_cast<int>(state.range(1));
  std::vector<uint8_t> datagram(header);
  datagram.resize(header.size() + payload_len, 0x5A);
  std::vector<uint8_t> answer(65536);
  const uint64_t allocations_before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (!echo_round(fd, datagram, answer, window)) {
      state.SkipWithError("an echo was lost");
      break;
    }
  }
  const double echoed = static_cast<double>(state.iterations() * window);
  state.counters["allocations_per_datagram"] =
      static_cast<double>(g_allocations.load(std::memory_order_relaxed) - allocations_before) /
      std::max(echoed, 1.0);
  state.SetItemsProcessed(state.iterations() * window);
  state.SetBytesProcessed(state.iterations() * window * static_cast<int64_t>(payload_len));
}

void BM_UdpEchoThroughSocks5AndTunnel(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  // RSV, FRAG, ATYP 1, 10.9.0.1, port 7777.
  const std::vector<uint8_t> header = {0, 0, 0, 1, 10, 9, 0, 1, kEchoPort >> 8, kEchoPort & 0xFF};
  run_echo(state, p->relay_fd, header);
}
BENCHMARK(BM_UdpEchoThroughSocks5AndTunnel)
    ->Args({64, 1})
    ->Args({1200, 1})
    ->Args({64, kWindow})
    ->Args({1200, kWindow})
    ->UseRealTime();

void BM_UdpEchoThroughWireguardGoAlone(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  run_echo(state, p->plain_fd, {});
}
BENCHMARK(BM_UdpEchoThroughWireguardGoAlone)
    ->Args({64, 1})
    ->Args({1200, 1})
    ->Args({64, kWindow})
    ->Args({1200, kWindow})
    ->UseRealTime();

// Every thread of the process, by its id, and whether the engine's runtime
// named it.
std::vector<std::pair<std::string, bool>> process_threads() {
  std::vector<std::pair<std::string, bool>> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == "..") continue;
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    threads.emplace_back(tid, name.rfind("zelpor-", 0) == 0);
  }
  ::closedir(tasks);
  return threads;
}

// The engine's threads: every thread of the process named by the runtime.
std::vector<std::string> engine_threads() {
  std::vector<std::string> tids;
  for (const auto& [tid, engine] : process_threads()) {
    if (engine) tids.push_back(tid);
  }
  return tids;
}

// strace counting the system calls of the given threads into `summary`
// until it is interrupted.
pid_t start_counting_system_calls(const std::vector<std::string>& tids, const std::string& summary) {
  std::vector<std::string> args = {"strace", "-c", "-o", summary};
  for (const auto& tid : tids) args.insert(args.end(), {"-p", tid});
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp("strace", argv.data());
    ::_exit(127);
  }
  return pid;
}

// The "total" line of strace's summary: its number of calls.
double total_system_calls(const std::string& summary) {
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() >= 5 && words.back() == "total") return std::stod(words[3]);
  }
  return -1;
}

// The system calls the engine's threads make per echoed datagram, 64 bytes
// at 32 in flight: the SOCKS5 relay's receives and sends, the tunnel's
// sends and receives, and the waits between them.
void BM_SystemCallsPerEchoedDatagram(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  const std::vector<uint8_t> header = {0, 0, 0, 1, 10, 9, 0, 1, kEchoPort >> 8, kEchoPort & 0xFF};
  std::vector<uint8_t> datagram(header);
  datagram.resize(header.size() + 64, 0x5A);
  std::vector<uint8_t> answer(65536);
  const std::string summary = "/tmp/zelpor-udp-syscalls-" + std::to_string(::getpid()) + ".txt";
  const pid_t strace = start_counting_system_calls(engine_threads(), summary);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // attached by then
  for (auto _ : state) {
    if (!echo_round(p->relay_fd, datagram, answer, kWindow)) {
      state.SkipWithError("an echo was lost");
      break;
    }
  }
  ::kill(strace, SIGINT);
  int status = 0;
  ::waitpid(strace, &status, 0);
  const double calls = total_system_calls(summary);
  std::remove(summary.c_str());
  if (calls < 0) {
    state.SkipWithError("no strace summary");
    return;
  }
  state.counters["system_calls_per_datagram"] = calls / static_cast<double>(state.iterations() * kWindow);
}
BENCHMARK(BM_SystemCallsPerEchoedDatagram)->Iterations(300)->UseRealTime();

// Heap bytes in use in the whole process, every arena.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The flows the running tunnel holds: one per established UDP target.
std::size_t tunnel_flows() {
  const auto session = zelpor::awg::active_awg_session();
  return session ? zelpor::awg::flow_count(*session) : 0;
}

// What one UDP target costs the engine: a second association sends one
// datagram of the row's payload size to each of 64 ports of the echo's
// address, 2 ms apart (the relay socket's receive buffer holds only a few
// of the large ones at once), and each target holds its tunnel flow until
// the association closes; the heap they grew is divided among the targets
// that got a flow. Then the heap left once the association has closed.
void BM_HeapBytesPerUdpTarget(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  constexpr int kTargets = 64;
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  int64_t grown = 0;
  int64_t left = 0;
  std::size_t established = 0;
  for (auto _ : state) {
    int control_fd = -1, relay_fd = -1;
    if (!open_association(control_fd, relay_fd)) {
      state.SkipWithError("no SOCKS5 UDP association");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t before = heap_in_use();
    const std::size_t flows_before = tunnel_flows();
    for (int i = 0; i < kTargets; ++i) {
      const uint16_t port = static_cast<uint16_t>(7000 + i);
      std::vector<uint8_t> datagram = {
          0, 0, 0, 1, 10, 9, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
      datagram.resize(datagram.size() + payload_size, 'x');
      (void)::send(relay_fd, datagram.data(), datagram.size(), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    grown = static_cast<int64_t>(heap_in_use()) - static_cast<int64_t>(before);
    established = tunnel_flows() - flows_before;
    ::close(relay_fd);
    ::close(control_fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    left = static_cast<int64_t>(heap_in_use()) - static_cast<int64_t>(before);
  }
  const double targets = static_cast<double>(std::max<std::size_t>(established, 1));
  state.counters["targets_established"] = static_cast<double>(established);
  state.counters["heap_bytes_per_target"] = static_cast<double>(grown) / targets;
  state.counters["heap_bytes_left_after_close"] = static_cast<double>(left);
}
BENCHMARK(BM_HeapBytesPerUdpTarget)->Arg(1)->Arg(60000)->Iterations(1)->UseRealTime();

// VmRSS or VmHWM of the process, in bytes, from /proc/self/status.
double status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// The resident memory of the process (the engine runs in it) around 32
// associations with 64 targets each, one datagram of the row's payload
// size to each target and its answer back, each through the tunnel to an
// echo on the target's port: at the start, with every target in place,
// the peak on the way (VmHWM, reset at the start), and a few seconds after
// every association has closed; the heap in use at the same moments tells
// what the allocator only keeps from what is still held. Each first
// datagram waits for the answer to the one before (200 ms at most): a
// burst of large ones overflows the relay socket's receive buffer and
// wireguard-go's. Targets established count the tunnel flows made, targets
// answered the targets whose answer reached the client.
void BM_ResidentMemoryOfUdpTargets(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  constexpr int kAssociations = 32;
  constexpr int kTargets = 64;
  constexpr uint16_t kFirstPort = 7000;
  const auto payload_size = static_cast<std::size_t>(state.range(0));
  test::UdpEcho echoes(kEcho, kFirstPort, kTargets);
  if (!echoes.bound()) {
    state.SkipWithError("no echo on the targets' ports");
    return;
  }
  // The listener's every association is this case's: the shared one closes
  // for its time.
  p->close_association();
  std::vector<uint8_t> answer(65536);
  double start = 0, with_targets = 0, peak = 0, after_close = 0;
  double heap_start = 0, heap_with = 0, heap_after = 0;
  std::size_t established = 0, answered = 0, flows_left = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM from here
    start = status_bytes("VmRSS");
    heap_start = static_cast<double>(heap_in_use());
    const std::size_t flows_before = tunnel_flows();
    std::vector<pollfd> relays;
    std::vector<int> controls;
    std::vector<std::vector<bool>> heard(kAssociations, std::vector<bool>(kTargets, false));
    // Every answer waiting on the relay sockets, within `wait`.
    const auto read_answers = [&](std::chrono::milliseconds wait) {
      while (::poll(relays.data(), relays.size(), static_cast<int>(wait.count())) > 0) {
        for (std::size_t a = 0; a < relays.size(); ++a) {
          if ((relays[a].revents & POLLIN) == 0) continue;
          const ssize_t n = ::recv(relays[a].fd, answer.data(), answer.size(), MSG_DONTWAIT);
          if (n < 10) continue;
          const int target = (answer[8] << 8 | answer[9]) - kFirstPort;
          if (target >= 0 && target < kTargets && !heard[a][target]) {
            heard[a][target] = true;
            ++answered;
          }
        }
        wait = std::chrono::milliseconds(0);
      }
    };
    answered = 0;
    for (int a = 0; a < kAssociations; ++a) {
      int control_fd = -1, relay_fd = -1;
      const bool opened = open_association(control_fd, relay_fd);
      controls.push_back(control_fd);
      if (!opened) break;
      const int room = 4 << 20;  // answers wait here while the next datagram goes out
      ::setsockopt(relay_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
      relays.push_back({relay_fd, POLLIN, 0});
    }
    const auto close_associations = [&] {
      for (const pollfd& relay : relays) ::close(relay.fd);
      for (const int control : controls) ::close(control);
    };
    if (relays.size() < kAssociations) {
      close_associations();
      state.SkipWithError("fewer SOCKS5 UDP associations than asked");
      break;
    }
    for (int a = 0; a < kAssociations; ++a) {
      for (int i = 0; i < kTargets; ++i) {
        const uint16_t port = static_cast<uint16_t>(kFirstPort + i);
        std::vector<uint8_t> datagram = {
            0, 0, 0, 1, 10, 9, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
        datagram.resize(datagram.size() + payload_size, 'x');
        (void)::send(relays[a].fd, datagram.data(), datagram.size(), 0);
        const auto answer_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (!heard[a][i] && std::chrono::steady_clock::now() < answer_by) {
          read_answers(std::chrono::milliseconds(2));
        }
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answered < static_cast<std::size_t>(kAssociations * kTargets) &&
           std::chrono::steady_clock::now() < deadline) {
      read_answers(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    with_targets = status_bytes("VmRSS");
    heap_with = static_cast<double>(heap_in_use());
    established = tunnel_flows() - std::min(tunnel_flows(), flows_before);
    close_associations();
    // A moment for the engine to let go: until its flows are gone and the
    // resident size has stopped falling for longer than the engine leaves
    // between two passes of its heap hand-back (3 s), 20 s at most.
    const auto settled_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    double last = status_bytes("VmRSS");
    auto steady_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < settled_by &&
           (tunnel_flows() > flows_before ||
            std::chrono::steady_clock::now() - steady_since < std::chrono::seconds(5))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const double now = status_bytes("VmRSS");
      if (now < last) steady_since = std::chrono::steady_clock::now();
      last = now;
    }
    after_close = status_bytes("VmRSS");
    heap_after = static_cast<double>(heap_in_use());
    flows_left = tunnel_flows() - std::min(tunnel_flows(), flows_before);
    peak = status_bytes("VmHWM");
  }
  if (!p->socks5_associate()) state.SkipWithError("the shared association did not come back");
  state.counters["targets_established"] = static_cast<double>(established);
  state.counters["targets_answered"] = static_cast<double>(answered);
  state.counters["flows_left_after_close"] = static_cast<double>(flows_left);
  state.counters["rss_start"] = start;
  state.counters["rss_with_targets"] = with_targets;
  state.counters["rss_peak"] = peak;
  state.counters["rss_after_close"] = after_close;
  state.counters["rss_returned"] = with_targets - after_close;
  state.counters["heap_start"] = heap_start;
  state.counters["heap_with_targets"] = heap_with;
  state.counters["heap_after_close"] = heap_after;
}
BENCHMARK(BM_ResidentMemoryOfUdpTargets)->Arg(100)->Arg(60000)->Iterations(1)->UseRealTime();

// The allocator's hand-back of free pages to the system, which the engine
// calls after some associations: the C library's own while
// g_heap_trim_on, a pass that does nothing otherwise (the same engine, its
// hand-back made a no-op), each call counted.
std::atomic<bool> g_heap_trim_on{true};
std::atomic<uint64_t> g_heap_trim_calls{0};

// CPU seconds of the process, or of one of its threads, from /proc.
double cpu_seconds(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return 0;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  if (f.size() < 13) return 0;
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Minor page faults of the process.
double minor_faults() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string word; fields >> word;) f.push_back(word);
  return f.size() > 7 ? std::stod(f[7]) : 0;
}

// The CPU of every thread of the process that is not the engine's (the
// benchmark's clients and the echo), by thread id.
std::map<std::string, double> other_threads_cpu() {
  std::map<std::string, double> cpu;
  for (const auto& [tid, engine] : process_threads()) {
    if (!engine) cpu[tid] = cpu_seconds("/proc/self/task/" + tid + "/stat");
  }
  return cpu;
}

// The CPU the engine's threads used between two readings of the process's
// and the other threads' CPU (threads that exited between them counted for
// the engine: the benchmark's own live throughout).
struct CpuReading {
  double process = 0;
  std::map<std::string, double> others;
  static CpuReading now() { return {cpu_seconds("/proc/self/stat"), other_threads_cpu()}; }
};
double engine_cpu_between(const CpuReading& a, const CpuReading& b) {
  double others = 0;
  for (const auto& [tid, cpu] : b.others) {
    const auto before = a.others.find(tid);
    others += cpu - (before == a.others.end() ? 0 : before->second);
  }
  return b.process - a.process - others;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// One name lookup's association: the SOCKS5 greeting and UDP ASSOCIATE,
// one query to the echo and its answer (1 s at most), then both sockets
// closed. Its time in milliseconds, or none when it was refused or not
// answered.
std::optional<double> one_lookup(const std::vector<uint8_t>& query) {
  const auto started = std::chrono::steady_clock::now();
  int control_fd = -1, relay_fd = -1;
  std::optional<double> answered;
  if (open_association(control_fd, relay_fd)) {
    std::array<uint8_t, 512> answer{};
    if (::send(relay_fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size()) &&
        ::recv(relay_fd, answer.data(), answer.size(), 0) == static_cast<ssize_t>(query.size())) {
      answered =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    }
  }
  if (relay_fd >= 0) ::close(relay_fd);
  if (control_fd >= 0) ::close(control_fd);
  return answered;
}

// Name-lookup churn: `rate` associations a second for 15 s, each opened,
// asked one 40-byte query and closed once answered, from a pool of client
// threads; beside them the long-lived association echoes a datagram every
// 10 ms. Row argument 1 turns the engine's heap hand-back on (1) or makes
// it a no-op (0). Counters: lookups served (answered) of those started,
// their p99 time, the p99 round trip of the long-lived association, the
// CPU seconds of the engine's threads, minor page faults of the process,
// and the hand-back passes the engine asked for.
void BM_UdpAssociationChurn(benchmark::State& state) {
  Paths* p = paths(state);
  if (p == nullptr) return;
  const int rate = static_cast<int>(state.range(0));
  g_heap_trim_on.store(state.range(1) != 0);
  constexpr auto kRun = std::chrono::seconds(15);
  constexpr int kClients = 64;
  std::vector<uint8_t> query = {0, 0, 0, 1, 10, 9, 0, 1, kEchoPort >> 8, kEchoPort & 0xFF};
  query.resize(query.size() + 40, 'q');
  std::vector<uint8_t> ping = query;
  for (auto _ : state) {
    const int total = rate * static_cast<int>(kRun.count());
    std::atomic<int> next{0};
    std::atomic<bool> running{true};
    std::mutex results_mutex;
    std::vector<double> lookup_ms;
    std::vector<double> session_ms;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last case's closes settle
    const uint64_t trims_before = g_heap_trim_calls.load();
    const double faults_before = minor_faults();
    const auto t0 = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        std::vector<double> mine;
        for (int i = next++; i < total; i = next++) {
          std::this_thread::sleep_until(t0 + std::chrono::microseconds(1'000'000LL * i / rate));
          if (auto ms = one_lookup(query)) mine.push_back(*ms);
        }
        std::lock_guard lock(results_mutex);
        lookup_ms.insert(lookup_ms.end(), mine.begin(), mine.end());
        // Alive until the last reading, so that its CPU stays the client's.
        while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    std::thread session([&] {
      std::array<uint8_t, 512> answer{};
      const timeval limit{0, 500'000};
      ::setsockopt(p->relay_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      while (running.load()) {
        const auto sent = std::chrono::steady_clock::now();
        if (::send(p->relay_fd, ping.data(), ping.size(), 0) < 0) break;
        if (::recv(p->relay_fd, answer.data(), answer.size(), 0) > 0) {
          session_ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        } else {
          session_ms.push_back(500);
        }
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(10));
      }
    });
    std::this_thread::sleep_until(t0);
    const CpuReading before = CpuReading::now();
    std::this_thread::sleep_until(t0 + kRun + std::chrono::seconds(2));
    const CpuReading after = CpuReading::now();
    const double faults = minor_faults() - faults_before;
    running.store(false);
    for (auto& client : clients) client.join();
    session.join();
    const timeval no_limit{0, 0};
    ::setsockopt(p->relay_fd, SOL_SOCKET, SO_RCVTIMEO, &no_limit, sizeof no_limit);
    state.counters["lookups"] = total;
    state.counters["served"] = static_cast<double>(lookup_ms.size());
    state.counters["lookup_p99_ms"] = percentile(lookup_ms, 0.99);
    state.counters["session_p99_ms"] = percentile(session_ms, 0.99);
    state.counters["engine_cpu_s"] = engine_cpu_between(before, after);
    state.counters["minor_faults"] = faults;
    state.counters["trim_passes"] = static_cast<double>(g_heap_trim_calls.load() - trims_before);
  }
  g_heap_trim_on.store(true);
}
BENCHMARK(BM_UdpAssociationChurn)
    ->Args({100, 1})
    ->Args({100, 0})
    ->Args({500, 1})
    ->Args({500, 0})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

extern "C" int malloc_trim(std::size_t pad) noexcept {
  g_heap_trim_calls.fetch_add(1, std::memory_order_relaxed);
  if (!g_heap_trim_on.load(std::memory_order_relaxed)) return 0;
  using Trim = int (*)(std::size_t);
  static const auto libc_trim = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return libc_trim != nullptr ? libc_trim(pad) : 0;
}

[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Not inlined: the compiler would see free() meet a pointer from new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  return zelpor::bench::run_in_own_namespace(argc, argv, g_own_namespace, g_paths);
}
