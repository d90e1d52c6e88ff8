// One candidate of an uplink race: from a socket address to an open
// WebSocket tunnel (connect slot on mobile networks, tuned TCP, optional
// TLS with the rotated profile and the split first ClientHello, upgrade),
// reporting every stage and handing exactly one result back to the race.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/generations.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "ws/connection_error.h"
#include "ws/ws_stream.h"

namespace zelpor::ws {

// The stage reserve: each stage takes what is left of the budget minus this.
inline constexpr std::chrono::milliseconds kStageReserve{50};
// Upper bound of the TCP and TLS stage time-outs.
inline constexpr std::chrono::seconds kStageTimeoutCap{10};

// The early data of one race, shared by its candidates: the first upgrade
// takes it out, a failed or cancelled upgrade puts it back.
class EarlyDataSlot {
 public:
  explicit EarlyDataSlot(std::vector<uint8_t> data) : data_(std::move(data)) {}
  std::optional<std::vector<uint8_t>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(data_, std::nullopt);
  }
  void put_back(std::optional<std::vector<uint8_t>> data) {
    if (!data) return;
    std::lock_guard lock(mutex_);
    data_ = std::move(data);
  }

 private:
  std::mutex mutex_;
  std::optional<std::vector<uint8_t>> data_;
};

// What a dial sends back to its race.
struct CandidateSuccess {
  std::size_t index = 0;
  WsStreamPtr stream;
};
struct CandidateFailure {
  std::size_t index = 0;
  ConnectionError error;
};

// Everything the race hands one dial task.
struct CandidateDial {
  std::size_t index = 0;
  boost::asio::ip::tcp::endpoint address;
  std::string host;
  std::string path;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::duration budget{};
  rt::CancellationToken cancel;
  rt::BoundedChannel<CandidateSuccess> successes{1};
  rt::BoundedChannel<CandidateFailure> failures{1};
  core::GenerationSnapshot generations;
  std::shared_ptr<EarlyDataSlot> early_data;  // null when the race has none
  bool use_tls = false;
};

// The dial task. Sends one message unless it was cancelled (then nothing).
rt::Task<void> ws_dial_candidate(CandidateDial dial);

// The time a stage may take when `remaining` is left: remaining minus the
// reserve, zero when less is left. TCP caps it at 10 s; TLS caps it at 10 s
// and takes 10 s when nothing is left (the race's deadline still rules).
std::chrono::steady_clock::duration tcp_stage_timeout(std::chrono::steady_clock::duration remaining) noexcept;
std::chrono::steady_clock::duration tls_stage_timeout(std::chrono::steady_clock::duration remaining) noexcept;
std::chrono::steady_clock::duration upgrade_stage_timeout(
    std::chrono::steady_clock::duration remaining) noexcept;

// The engine-wide limiter of concurrent connects on mobile networks: the
// number of dials holding a slot, and a release that wakes every waiter.
std::size_t connect_slots_held() noexcept;
void release_connect_slot() noexcept;

// "1.2.3.4:443" or "[2001:db8::1]:443".
std::string format_candidate_address(const boost::asio::ip::tcp::endpoint& address);

}  // namespace zelpor::ws
