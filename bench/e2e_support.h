// What the whole-process relay benchmarks share: room for a thousand
// sessions, the engine's output kept drained, the client's JSON fields, a
// process's resident memory, a client that holds sessions open and the
// socat forwarder every relay figure is set beside.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.h"
#include "mtproto/engine_process.h"
#include "relay/standins.h"
#include "support/spawn.h"

namespace zelpor::bench {

// The Worker stand-in's loopback address and the name tests/fixtures/hosts
// gives it, the MTProto secret of the benchmarks' engines, and how many
// sessions an idle-memory figure holds.
constexpr const char* kRelayAddress = "127.0.0.71";
constexpr const char* kWorkerHost = "worker.e2e.test";
constexpr const char* kSecret = "dd00112233445566778899aabbccddeeff";
constexpr int kIdleSessions = 1000;
// The data centre's port for plain TCP clients (the forwarder's far end).
constexpr uint16_t kDataCentreTcpPort = 9000;

// Room for a thousand sessions: the engine, the stand-ins and the client
// inherit the limit.
struct OpenFileLimit {
  OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
};

// Keeps reading the engine's output so that its logging never blocks.
class OutputDrain {
 public:
  explicit OutputDrain(zelpor::test::ChildProcess& process)
      : thread_([this, &process] {
          while (!stop_) process.drain_for(std::chrono::milliseconds(100));
        }) {}
  ~OutputDrain() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A fresh engine of its own for an idle figure (dd secret, the Worker
// stand-in), its output drained; once it is ready it has had a second to
// settle before its resident memory is read.
struct IdleFigureEngine {
  IdleFigureEngine() {
    settled = engine.ready();
    if (settled) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  pid_t pid() { return engine.process().pid(); }

  zelpor::test::Engine engine{ZELPOR_PROXY_HOST, {"--secret", kSecret, "--worker", kWorkerHost}};
  OutputDrain drain{engine.process()};
  bool settled = false;
};

// A number field of the client's JSON line, or -1 (also for a failed run).
inline double field(const std::string& line, const std::string& name) {
  if (line.find("\"ok\":true") == std::string::npos) return -1;
  const auto at = line.find("\"" + name + "\":");
  if (at == std::string::npos) return -1;
  try {
    return std::stod(line.substr(at + name.size() + 3));
  } catch (...) {
    return -1;
  }
}

// VmRSS of a process, in KiB (-1 when unreadable).
inline long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// socat -b 131072 forwarding a loopback port to the data centre's plain TCP
// port, one forked process per connection: the baseline every relay figure
// is set beside.
class Forwarder {
 public:
  Forwarder() : port_(zelpor::test::free_loopback_port()) {
    pid_ = zelpor::test::spawn_tied_to_test(
        {"socat", "-b", "131072",
         "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,backlog=1024",
         std::string("TCP:") + kRelayAddress + ":" + std::to_string(kDataCentreTcpPort)},
        -1);
    for (int i = 0; i < 100 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Forwarder() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool listening() const {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

// False, with the benchmark skipped, when the engine or the forwarder of a
// bed did not start.
inline bool engine_and_forwarder_ready(benchmark::State& state, zelpor::test::Engine& engine,
                                       const Forwarder& forwarder) {
  if (!engine.ready()) {
    state.SkipWithError("engine did not start");
    return false;
  }
  if (!forwarder.listening()) {
    state.SkipWithError("socat did not start");
    return false;
  }
  return true;
}

// mtclient.js holding `sessions` sessions open (each echoed one packet)
// until it is killed; `extra` are further client options.
class SessionHolder {
 public:
  SessionHolder(uint16_t port, const std::string& secret, int sessions,
                const std::vector<std::string>& extra = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"node",        zelpor::test::kRelayStandInDir + "/mtclient.js",
                                     "--port",      std::to_string(port),
                                     "--secret",    secret,
                                     "--transport", "intermediate",
                                     "--sizes",     "4",
                                     "--hold",      std::to_string(sessions),
                                     "--parallel",  "50"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = zelpor::test::spawn_tied_to_test(argv, fds[1]);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
    // A client that never answers fails the figure instead of stalling the run.
    pollfd ready{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, kAnswerLimitMs) != 1) {
      line_ = "no answer from the client within " + std::to_string(kAnswerLimitMs / 1000) + " s";
      return;
    }
    char line[512];
    if (out_ && std::fgets(line, sizeof line, out_)) line_ = line;
  }
  ~SessionHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  SessionHolder(const SessionHolder&) = delete;
  SessionHolder& operator=(const SessionHolder&) = delete;

  // The client's JSON line once every session is held (or its failure).
  const std::string& line() const { return line_; }

 private:
  static constexpr int kAnswerLimitMs = 120000;
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string line_;
};

}  // namespace zelpor::bench
