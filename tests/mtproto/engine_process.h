// The built engine started as `zelpor-proxy-host start --mode mtproto` (or
// another mode) on a free loopback port with a fresh cache directory and
// verbose logging.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.h"

namespace zelpor::test {

inline uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class Engine {
 public:
  // `extra`: the options after the mode, port and cache directory. A
  // non-empty `domain_cache` is written as a fresh domain cache file, so
  // that an engine with transport TLS on starts no list download.
  Engine(std::string binary, std::vector<std::string> extra, const std::string& domain_cache = {},
         std::string mode = "mtproto")
      : port_(free_loopback_port()) {
    char pattern[] = "/tmp/zelpor-e2e-cache-XXXXXX";
    cache_dir_ = ::mkdtemp(pattern);
    if (!domain_cache.empty()) std::ofstream(cache_dir_ / "cfproxy-domains-cache.txt") << domain_cache;
    std::vector<std::string> argv = {std::move(binary), "start",
                                     "--mode",          std::move(mode),
                                     "--port",          std::to_string(port_),
                                     "--cache-dir",     cache_dir_.string(),
                                     "--verbose"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<zelpor::test::ChildProcess>(argv);
    ready_ = process_->wait_stdout_line(std::chrono::seconds(20));
  }
  ~Engine() {
    process_.reset();
    std::filesystem::remove_all(cache_dir_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  zelpor::test::ChildProcess& process() { return *process_; }

 private:
  uint16_t port_;
  std::filesystem::path cache_dir_;
  std::unique_ptr<zelpor::test::ChildProcess> process_;
  bool ready_ = false;
};

}  // namespace zelpor::test
