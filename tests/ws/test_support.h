// Shared helpers of the tunnel tests: running tasks on a small thread pool,
// an in-memory transport, and the test certificate authority.
#pragma once

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "ws/transport.h"

namespace zelpor::test {

namespace asio = boost::asio;

template <class T>
ws::Task<std::optional<T>> optional_of(ws::Task<T> task) {
  co_return co_await std::move(task);
}

// Runs a task on `pool` and waits for its result.
template <class T>
T run_on(asio::thread_pool& pool, ws::Task<T> task) {
  auto future = asio::co_spawn(pool, optional_of(std::move(task)), asio::use_future);
  return std::move(*future.get());
}
inline void run_on(asio::thread_pool& pool, ws::Task<void> task) {
  asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

// A transport over bytes in memory: reads hand out the scripted chunks in
// order (at most the caller's buffer each), then end of stream; writes are
// recorded.
class MemoryTransport final : public ws::Transport {
 public:
  struct Shared {
    std::mutex lock;
    std::deque<std::vector<uint8_t>> input;
    std::vector<uint8_t> written;
    int reads = 0;
    // Bytes a write without waiting takes (none: such writes are refused).
    std::size_t taken_at_once = 0;
  };
  explicit MemoryTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  ws::Task<rt::Result<std::size_t, rt::IoError>> read_some(asio::mutable_buffer buffer) override {
    std::lock_guard lock(shared_->lock);
    ++shared_->reads;
    if (shared_->input.empty()) co_return std::size_t{0};
    auto& chunk = shared_->input.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), n);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) shared_->input.pop_front();
    co_return n;
  }
  ws::Task<rt::Status<rt::IoError>> write_all(std::span<const asio::const_buffer> buffers) override {
    std::lock_guard lock(shared_->lock);
    for (const auto& b : buffers) {
      auto* p = static_cast<const uint8_t*>(b.data());
      shared_->written.insert(shared_->written.end(), p, p + b.size());
    }
    co_return rt::ok_status;
  }
  std::size_t try_write_now(std::span<const asio::const_buffer> buffers) noexcept override {
    std::lock_guard lock(shared_->lock);
    std::size_t taken = 0;
    for (const auto& b : buffers) {
      const std::size_t n = std::min(b.size(), shared_->taken_at_once - taken);
      auto* p = static_cast<const uint8_t*>(b.data());
      shared_->written.insert(shared_->written.end(), p, p + n);
      taken += n;
    }
    return taken;
  }
  bool can_write_now() const noexcept override { return true; }
  ws::Task<rt::Status<rt::IoError>> shutdown() override { co_return rt::ok_status; }

 private:
  std::shared_ptr<Shared> shared_;
};

// A CA and a server certificate for "localhost" and 127.0.0.1, made with
// the openssl command line in a fresh directory.
struct TestCertificates {
  std::filesystem::path dir;
  std::string ca, cert, key;

  static TestCertificates make() {
    TestCertificates c;
    char pattern[] = "/tmp/zelpor-ws-certs-XXXXXX";
    c.dir = mkdtemp(pattern);
    c.ca = (c.dir / "ca.pem").string();
    c.cert = (c.dir / "server.pem").string();
    c.key = (c.dir / "server.key").string();
    const std::string d = c.dir.string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-days 2 -subj /CN=ZelporTestCA -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=localhost 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    return c;
  }
  void remove() const { std::filesystem::remove_all(dir); }
};

}  // namespace zelpor::test
