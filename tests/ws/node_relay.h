// Runs tests/ws/relay_server.js (the `ws` package) as a child process and
// reads its event lines. Test-side only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/spawn.h"

namespace zelpor::test {

// Starts a Node process that writes lines to a pipe, and turns those lines into a port number and
// JSON events for a test. The constructor blocks until the first line announces the port, so a
// constructed object has a port to connect to. Later lines are read only while wait_event runs,
// and both it and the constructor take them from next_line, which keeps unread bytes in buffer_.
// Events are consumed in order: one that was skipped or returned can't be waited for again.
class NodeRelay {
 public:
  // tls_files: {cert, key} for a TLS relay.
  explicit NodeRelay(std::optional<std::pair<std::string, std::string>> tls_files = std::nullopt) {
    std::vector<std::string> args = {"node", std::string(ZELPOR_WS_TEST_DIR) + "/relay_server.js"};
    if (tls_files) {
      args.push_back("--tls");
      args.push_back(tls_files->first);
      args.push_back(tls_files->second);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn_tied_to_test(std::move(args), fds[1]);
    // With the parent's copy of the write end open, read() would never report end of file after
    // the child exits.
    close(fds[1]);
    out_ = fds[0];
    auto first = next_line(std::chrono::seconds(20));
    if (!first || first->rfind("LISTENING ", 0) != 0) throw std::runtime_error("relay did not start");
    // The prefix is ten characters with its space, so "LISTENING 40123" gives 40123.
    port_ = static_cast<uint16_t>(std::stoi(first->substr(10)));
  }
  ~NodeRelay() {
    // kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  NodeRelay(const NodeRelay&) = delete;
  NodeRelay& operator=(const NodeRelay&) = delete;

  uint16_t port() const { return port_; }

  // The next event for which `match` holds (earlier ones are skipped).
  std::optional<nlohmann::json> wait_event(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // One deadline covers all skipped events, so a stream of non-matching lines can't extend the
    // wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = next_line(left);
      if (!line) return std::nullopt;
      // With exceptions off, a line that isn't JSON becomes a discarded value and is skipped.
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_discarded() && match(event)) return event;
    }
  }
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_event([&](const nlohmann::json& e) { return e.value("event", "") == name; }, limit);
  }

 private:
  std::optional<std::string> next_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Buffered lines come first, since one read may bring several lines or part of one.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string buffer_;
};

}  // namespace zelpor::test
