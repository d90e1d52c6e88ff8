// Loopback peers for the probe tests, written from the protocols: an
// HTTP/1.1 server whose root answers with a chosen status and which
// accepts or refuses WebSocket upgrades (RFC 6455 accept key, a "cf-ray"
// header naming the colo), a UDP responder with a canned answer, a fake
// "ping" program that records its argument vector and prints canned
// outputs, a black hole for TCP connects, and the namespace's packet
// counters.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace zelpor::test {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a python3 program printed.
inline std::string python_output(const std::string& program) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("probe-check-" + std::to_string(std::random_device{}()) + ".py");
  std::ofstream(file) << program;
  const std::string command = "python3 '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe != nullptr) {
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
  }
  std::filesystem::remove(file);
  return out;
}

// Base64 of SHA-1(key + GUID), the server's answer to a client key.
inline std::string websocket_accept(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

inline std::string header_value(const std::string& head, const std::string& lower_name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != lower_name) continue;
    size_t start = colon + 1;
    while (start < line.size() && line[start] == ' ') ++start;
    return line.substr(start);
  }
  return {};
}

// A test CA and a server certificate for the probe test names, made with
// the openssl command; the engine trusts the CA through SSL_CERT_FILE,
// which must be set before its TLS contexts are built.
class TestCertificates {
 public:
  TestCertificates() {
    dir_ = std::filesystem::temp_directory_path() / ("probe-tls-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:worker.probe.test,DNS:web.probe.test,"
                                       "DNS:kws2.one.probe.test\n";
    const std::string cd = "cd '" + dir_.string() + "' && ";
    const std::string quiet = " >/dev/null 2>&1";
    ok_ = std::system((cd +
                       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout ca.key -out ca.pem -days 2 -subj /CN=probe-test-ca" +
                       quiet)
                          .c_str()) == 0 &&
          std::system((cd +
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                       "-keyout server.key -out server.csr -subj /CN=probe.test" +
                       quiet)
                          .c_str()) == 0 &&
          std::system((cd +
                       "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                       "-out server.pem -days 2 -extfile ext.cnf" +
                       quiet)
                          .c_str()) == 0;
    if (ok_) ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  }
  ~TestCertificates() {
    if (server_ != nullptr) SSL_CTX_free(server_);
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  // The server side's context, built on first use.
  SSL_CTX* server_context() {
    if (server_ == nullptr && ok_) {
      server_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(server_, (dir_ / "server.pem").c_str());
      SSL_CTX_use_PrivateKey_file(server_, (dir_ / "server.key").c_str(), SSL_FILETYPE_PEM);
    }
    return server_;
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  SSL_CTX* server_ = nullptr;
};

// HTTP/1.1 on ip:port, over TLS when given a server context. A GET of "/" without an upgrade answers with
// `root_status` (or the bytes given to answer_root_with), `root_delay_ms`
// after its head arrived; an upgrade request answers 101 with the accept
// key and "cf-ray: 8f1e2d3c4b5a6978-<colo>" when `upgrade_status` is 101,
// else that status. Every request head is kept.
class HttpPeer {
 public:
  std::atomic<int> root_status{200};
  std::atomic<int> root_delay_ms{0};
  std::atomic<int> upgrade_status{101};
  std::string colo = "FRA";

  HttpPeer(const std::string& ip, uint16_t port, SSL_CTX* tls = nullptr)
      : tls_(tls), socket_(ip, port, true) {
    if (socket_.ok()) thread_ = std::thread([this] { serve(); });
  }
  ~HttpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : connections_) t.join();
  }
  bool ok() const { return socket_.ok(); }
  // The whole answer to a GET of "/" (status line, fields, the empty line
  // and any body bytes), sent as it is; empty for the `root_status` answer.
  void answer_root_with(std::string answer) {
    std::lock_guard lock(mutex_);
    root_answer_ = std::move(answer);
  }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The request lines ("GET / HTTP/1.1") seen so far.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& head : heads()) out.push_back(head.substr(0, head.find("\r\n")));
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { answer(client); });
    }
  }
  void answer(int client) {
    timeval limit{2, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::close(client);
        return;
      }
    }
    const auto receive = [&](char* buffer, size_t size) -> long {
      return ssl != nullptr ? SSL_read(ssl, buffer, static_cast<int>(size)) : ::recv(client, buffer, size, 0);
    };
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const long n = receive(buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(head);
    }
    std::string response;
    const std::string key = header_value(head, "sec-websocket-key");
    if (!key.empty()) {
      const int status = upgrade_status.load();
      if (status == 101) {
        response =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            websocket_accept(key) + "\r\ncf-ray: 8f1e2d3c4b5a6978-" + colo + "\r\n\r\n";
      } else {
        response = "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\n\r\n";
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(root_delay_ms.load()));
      const int status = root_status.load();
      response = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
      if (status == 301) response += "Location: http://elsewhere.invalid/\r\n";
      if (status == 101) response += "Upgrade: something\r\nConnection: Upgrade\r\n";
      response += status == 101 ? "\r\n" : "Content-Length: 2\r\n\r\nok";
      std::lock_guard lock(mutex_);
      if (!root_answer_.empty()) response = root_answer_;
    }
    if (ssl != nullptr) {
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    } else {
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    }
    // Hold the connection until the client lets go (a tunnel's close frame
    // and its end) or the read limit passes.
    while (receive(buffer, sizeof buffer) > 0) {
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(client);
  }

  SSL_CTX* tls_;
  BoundSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // touched by the serving thread only, joined after it
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::string root_answer_;
};

// A UDP socket on ip:port that answers every datagram with `answer` (none
// when empty) and keeps what it received.
class UdpPeer {
 public:
  UdpPeer(const std::string& ip, uint16_t port, std::vector<uint8_t> answer) : answer_(std::move(answer)) {
    sockaddr_storage ss;
    socklen_t len;
    if (!fill_address(ip, port, ss, len)) return;
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t got = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &got);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::vector<std::vector<uint8_t>> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buffer[2048];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(buffer, buffer + n);
      }
      if (!answer_.empty())
        ::sendto(fd_, answer_.data(), answer_.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  std::vector<uint8_t> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> received_;
};

// A datagram of `length` bytes whose first byte is `type`.
inline std::vector<uint8_t> datagram_of(uint8_t type, size_t length) {
  std::vector<uint8_t> out(length, 0x5a);
  if (length > 0) out[0] = type;
  return out;
}

// A TUN device that nobody reads, holding 198.18.0.1/24: a connect to any
// other address of that network (kBlackHoledAddress, the addresses of
// blackhole.probe.test) goes into the device's queue and is never
// answered, not even refused. The device lives as long as this object,
// inside the test's own network namespace.
inline constexpr const char* kBlackHoledAddress = "198.18.0.2";

class BlackHole {
 public:
  BlackHole() {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, "blackhole0", IFNAMSIZ - 1);
    ok_ = ::ioctl(fd_, TUNSETIFF, &request) == 0 &&
          std::system("ip addr add 198.18.0.1/24 dev blackhole0 && ip link set blackhole0 up") == 0;
  }
  ~BlackHole() {
    if (fd_ >= 0) ::close(fd_);  // the last descriptor takes the device with it
  }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A "ping" first on PATH. Each run appends its arguments ("[-n][-c]...")
// to argv.log, "start <pid>" and "end <pid>" to events.log, sleeps for the
// seconds in sleep.<host> and prints reply.<host>, when those files exist.
class FakePing {
 public:
  FakePing() {
    dir_ = std::filesystem::temp_directory_path() / ("fake-ping-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The pid first; each run's argument line in one write, so that runs at
    // the same time never interleave within a line.
    std::ofstream(dir_ / "ping") << "#!/bin/sh\n"
                                    "echo $$ > '"
                                 << d
                                 << "/last.pid'\n"
                                    "line=\n"
                                    "for host; do line=\"$line[$host]\"; done\n"
                                    "printf '%s\\n' \"$line\" >> '"
                                 << d
                                 << "/argv.log'\n"
                                    "echo \"start $$\" >> '"
                                 << d
                                 << "/events.log'\n"
                                    "if [ -f '"
                                 << d << "/sleep.'\"$host\" ]; then sleep \"$(cat '" << d
                                 << "/sleep.'\"$host\")\"; fi\n"
                                    "if [ -f '"
                                 << d << "/reply.'\"$host\" ]; then cat '" << d
                                 << "/reply.'\"$host\"; fi\n"
                                    "echo \"end $$\" >> '"
                                 << d << "/events.log'\n";
    std::filesystem::permissions(dir_ / "ping", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (d + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  ~FakePing() { std::filesystem::remove_all(dir_); }

  void reply(const std::string& host, const std::string& output) const {
    std::ofstream(dir_ / ("reply." + host), std::ios::binary) << output;
  }
  void sleep(const std::string& host, double seconds) const {
    std::ofstream(dir_ / ("sleep." + host)) << seconds;
  }
  // One line per run.
  std::vector<std::string> runs() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "argv.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string events() const { return read_file(dir_ / "events.log"); }
  pid_t last_pid() const {
    std::istringstream in(read_file(dir_ / "last.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  std::filesystem::path dir_;
};

// Packets this network namespace has sent (IPv4 and IPv6, loopback
// included): unchanged across a call means the call sent nothing, not
// even a name query.
inline uint64_t packets_sent() {
  uint64_t total = 0;
  std::istringstream snmp(read_file("/proc/net/snmp"));
  std::string names;
  for (std::string line; std::getline(snmp, line);) {
    if (!line.starts_with("Ip:")) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "OutRequests") total += std::stoull(value);
    break;
  }
  std::istringstream snmp6(read_file("/proc/net/snmp6"));
  for (std::string name, value; snmp6 >> name >> value;)
    if (name == "Ip6OutRequests") total += std::stoull(value);
  return total;
}

}  // namespace zelpor::test
