// Loopback peers of the dial and race tests: a test PKI for chosen names,
// an `openssl s_server -trace` child, a listener that accepts and says
// nothing, a refused port, and a capture of the TCP segments sent to a port
// (a packet socket on loopback; the tests run as root in their own network
// namespace). Test-side only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"

namespace zelpor::test {

using SteadyClock = std::chrono::steady_clock;

// A CA and one server certificate for the given DNS names and 127.0.0.1,
// made with the openssl command line in a fresh directory.
struct TestPki {
  std::filesystem::path dir;
  std::string ca, cert, key;

  static TestPki make(const std::vector<std::string>& names) {
    TestPki p;
    char pattern[] = "/tmp/zelpor-dial-pki-XXXXXX";
    p.dir = mkdtemp(pattern);
    p.ca = (p.dir / "ca.pem").string();
    p.cert = (p.dir / "server.pem").string();
    p.key = (p.dir / "server.key").string();
    std::string san = "subjectAltName=IP:127.0.0.1";
    for (const auto& n : names) san += ",DNS:" + n;
    std::ofstream(p.dir / "ext.cnf") << san << "\nextendedKeyUsage=serverAuth\n";
    const std::string script =
        "cd '" + p.dir.string() +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=ZelporDialTestCA -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=relay 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    return p;
  }
  void remove() const { std::filesystem::remove_all(dir); }
};

// Runs a command with its standard output and error in a file; ends it
// (SIGTERM) when destroyed, and with the test process however that ends.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> args, const std::filesystem::path& output) : output_(output) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + output.string());
    pid_ = spawn_tied_to_test(std::move(args), fd, fd);
    close(fd);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string output() const {
    std::ifstream in(output_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the output holds `text`; the output then, or nullopt.
  std::optional<std::string> wait_output(const std::string& text,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = SteadyClock::now() + limit;
    while (SteadyClock::now() < until) {
      std::string out = output();
      if (out.find(text) != std::string::npos) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
};

// `openssl s_server -trace -www` on `accept` (127.0.0.1 with a port of its
// own choice unless given).
class OpensslServer {
 public:
  OpensslServer(const TestPki& pki, std::vector<std::string> extra, const std::string& accept = "127.0.0.1:0")
      : log_(pki.dir / ("s_server-" + std::to_string(counter()++) + ".log")) {
    std::vector<std::string> args = {"openssl", "s_server", "-accept", accept,   "-cert",
                                     pki.cert,  "-key",     pki.key,   "-trace", "-www"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.emplace(args, log_);
    // "ACCEPT" alone for a given port; with the address for port 0.
    const std::string given = accept.substr(accept.rfind(':') + 1);
    const std::string head = given == "0" ? "ACCEPT " + accept.substr(0, accept.size() - 1) : "ACCEPT";
    auto out = child_->wait_output(head);
    if (!out) throw std::runtime_error("s_server did not start");
    port_ =
        static_cast<uint16_t>(std::stoi(given == "0" ? out->substr(out->find(head) + head.size()) : given));
  }
  uint16_t port() const { return port_; }
  std::string trace() const { return child_->output(); }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  std::filesystem::path log_;
  std::optional<ChildProcess> child_;
  uint16_t port_ = 0;
};

inline int listen_loopback(uint16_t* port, int backlog = 16) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port on which nothing listens: connects to it are refused at once.
inline uint16_t refused_port() {
  uint16_t port = 0;
  close(listen_loopback(&port));
  return port;
}

// A listener whose accept queue is full: its one queued connection is never
// accepted, so the kernel drops every further SYN and a connect to it hangs.
class HungListener {
 public:
  HungListener() : listener_(listen_loopback(&port_, 0)) {
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~HungListener() {
    close(filler_);
    close(listener_);
  }
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int listener_;
  int filler_ = -1;
};

// Accepts every connection and never sends or reads a byte; remembers when
// each one arrived and can tell when the dialler closed it.
class SilentServer {
 public:
  SilentServer() : listener_(listen_loopback(&port_)) {
    thread_ = std::thread([this] {
      while (true) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back({fd, SteadyClock::now()});
      }
    });
  }
  ~SilentServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    for (auto& c : accepted_) close(c.fd);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t port() const { return port_; }
  std::optional<SteadyClock::time_point> accepted_at(std::size_t i, std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (i < accepted_.size()) return accepted_[i].at;
      }
      if (SteadyClock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // True once connection i reads end of stream (or a reset) within the limit.
  bool closed_by_peer(std::size_t i, std::chrono::milliseconds limit) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (i >= accepted_.size()) return false;
      fd = accepted_[i].fd;
    }
    const auto until = SteadyClock::now() + limit;
    char buf[4096];
    while (SteadyClock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  struct Accepted {
    int fd;
    SteadyClock::time_point at;
  };
  uint16_t port_ = 0;
  int listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Accepted> accepted_;
};

// The TCP segments that arrive at a loopback port, in order, seen by a
// packet socket on "lo".
class SegmentCapture {
 public:
  explicit SegmentCapture(uint16_t port) : port_(port) {
    fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) return;
    // Other tests share the loopback interface; without a filter their
    // traffic can fill the receive queue and crowd out the segments we want.
    if (!keep_only_segments_to_port()) {
      close(fd_);
      fd_ = -1;
      return;
    }
    sockaddr_ll bind_to{};
    bind_to.sll_family = AF_PACKET;
    bind_to.sll_protocol = htons(ETH_P_IP);
    bind_to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SegmentCapture() {
    if (fd_ >= 0) close(fd_);
  }
  SegmentCapture(const SegmentCapture&) = delete;
  SegmentCapture& operator=(const SegmentCapture&) = delete;

  bool available() const { return fd_ >= 0; }

  // Reads every packet queued so far (waiting up to `quiet` for more) and
  // keeps the payloads of the data segments sent to the port.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
    std::vector<uint8_t> packet(70000);
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;  // each loopback packet is seen twice
      std::size_t offset = 0;
      const std::size_t size = data_bytes(packet.data(), static_cast<std::size_t>(n), &offset);
      if (size > 0) payloads_.emplace_back(packet.begin() + offset, packet.begin() + offset + size);
    }
  }
  const std::vector<std::vector<uint8_t>>& payloads() const { return payloads_; }
  std::vector<std::size_t> sizes() const {
    std::vector<std::size_t> out;
    for (const auto& p : payloads_) out.push_back(p.size());
    return out;
  }

 private:
  // A socket filter passing only unfragmented IPv4 TCP segments to port_.
  bool keep_only_segments_to_port() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 6),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),  // flags and fragment offset
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 4, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // TCP destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port_, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }

  std::size_t data_bytes(const uint8_t* ip, std::size_t n, std::size_t* offset) const {
    if (n < 20 || (ip[0] >> 4) != 4 || ip[9] != IPPROTO_TCP) return 0;
    const std::size_t ip_header = (ip[0] & 0x0F) * 4u;
    const std::size_t total = static_cast<std::size_t>(ip[2] << 8 | ip[3]);
    if (n < ip_header + 20 || total > n) return 0;
    const uint8_t* tcp = ip + ip_header;
    const uint16_t dst = static_cast<uint16_t>(tcp[2] << 8 | tcp[3]);
    if (dst != port_) return 0;
    const std::size_t tcp_header = (tcp[12] >> 4) * 4u;
    if (ip_header + tcp_header > total) return 0;
    *offset = ip_header + tcp_header;
    return total - ip_header - tcp_header;
  }

  uint16_t port_;
  int fd_ = -1;
  std::vector<std::vector<uint8_t>> payloads_;
};

}  // namespace zelpor::test
