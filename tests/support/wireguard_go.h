// A real WireGuard peer for the tests and benchmarks: Debian's
// wireguard-go in the foreground on a fresh TUN device, ended by its pid,
// and a UDP echo on the TUN's address. The caller runs in a network
// namespace of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "awg/test_bytes.h"
#include "support/loopback.h"

extern char** environ;

namespace zelpor::test {

inline constexpr uint16_t kWgListenPort = 51820;
inline constexpr uint16_t kWgEchoPort = 7777;

inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A UDP echo on the TUN's address (IPv4 or IPv6), on `ports` consecutive
// ports from `port`, all served by one thread: every datagram, up to the
// largest, goes back to its sender from the port it reached.
class UdpEcho {
 public:
  explicit UdpEcho(const char* address, uint16_t port = kWgEchoPort, int ports = 1) {
    bound_ = true;
    for (int i = 0; i < ports; ++i) {
      sockaddr_storage addr{};
      socklen_t addr_len = 0;
      const bool parsed =
          zelpor::test::fill_address(address, static_cast<uint16_t>(port + i), addr, addr_len);
      const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bound_ = bound_ && parsed && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0;
      fds_.push_back({fd, POLLIN, 0});
    }
    thread_ = std::thread([this] {
      std::vector<uint8_t> buffer(65535);
      while (!stopping_) {
        if (::poll(fds_.data(), fds_.size(), 20) <= 0) continue;
        for (const pollfd& p : fds_) {
          if ((p.revents & POLLIN) == 0) continue;
          sockaddr_storage from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 0) {
            ::sendto(p.fd, buffer.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                     len);
          }
        }
      }
    });
  }
  ~UdpEcho() {
    stopping_ = true;
    thread_.join();
    for (const pollfd& p : fds_) ::close(p.fd);
  }
  bool bound() const { return bound_; }

 private:
  std::vector<pollfd> fds_;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// wireguard-go in the foreground on a fresh TUN device; ended by its pid.
class WireguardGo {
 public:
  explicit WireguardGo(std::string interface) : interface_(std::move(interface)) {
    log_path_ = "/tmp/" + interface_ + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env_text{"WG_PROCESS_FOREGROUND=1"};
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    for (auto& entry : env_text) env.push_back(entry.data());
    env.push_back(nullptr);
    std::string program = "/usr/bin/wireguard-go";
    std::string foreground = "-f";
    char* argv[] = {program.data(), foreground.data(), interface_.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WireguardGo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::remove(log_path_.c_str());
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return read_file(log_path_); }

  // Waits for the device and its control socket: `wg set` succeeds.
  bool configure(const std::string& settings) {
    for (int i = 0; i < 100; ++i) {
      if (if_nametoindex(interface_.c_str()) != 0 &&
          run("wg set " + interface_ + " " + settings + " 2>/dev/null") == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::string interface_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// wireguard-go on `interface` with the TUN address 10.9.0.1/24, listening
// on kWgListenPort with `peer_private`, and one peer, `client_public`, for
// 10.9.0.2/32. The failure, with wireguard-go's log, or nothing.
inline std::optional<std::string> bring_up(WireguardGo& peer, const std::string& interface,
                                           const std::array<uint8_t, 32>& peer_private,
                                           std::span<const uint8_t> client_public) {
  if (!peer.started()) return "wireguard-go did not start";
  const std::string key_path = "/tmp/" + interface + ".key";
  {
    const mode_t old_mask = ::umask(077);
    std::ofstream(key_path) << awg::test::base64_of(peer_private) << "\n";
    ::umask(old_mask);
  }
  const bool configured =
      peer.configure("listen-port " + std::to_string(kWgListenPort) + " private-key " + key_path + " peer " +
                     awg::test::base64_of(client_public) + " allowed-ips 10.9.0.2/32");
  std::remove(key_path.c_str());
  if (!configured) return "wg set failed\n" + peer.log();
  if (run("ip address add 10.9.0.1/24 dev " + interface) != 0 ||
      run("ip link set " + interface + " up") != 0) {
    return "the TUN device did not come up\n" + peer.log();
  }
  return std::nullopt;
}

}  // namespace zelpor::test
