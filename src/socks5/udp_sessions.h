// The target sessions of one SOCKS5 UDP association: one entry per
// destination the client sends to, each with the queue that feeds its tunnel
// flow and the counters that describe it. The table admits every client
// datagram into an existing target's queue, opens a new target or refuses
// it, and bounds what one association holds; when full it drops idle
// targets, then the least valuable one, but never a live conversation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/sync.h"

namespace zelpor::socks5 {

inline constexpr std::size_t kUdpTargetQueueCapacity = 64;
inline constexpr uint64_t kUdpTargetBufferedBytesLimit = 128 * 1024;
inline constexpr uint64_t kUdpIdleTargetMs = 60'000;

// Wall-clock milliseconds since 1970; 0 while the clock reads earlier.
uint64_t unix_millis_now() noexcept;

// One target's counters, shared by its table entry, its session task and
// its pumps, updated without a lock. The object's identity is the
// session's: a later session for the same target has its own.
struct UdpFlowStats {
  UdpFlowStats(uint64_t now_ms, uint64_t first_payload_bytes) noexcept
      : last_activity_ms(now_ms), buffered_bytes(first_payload_bytes) {}

  std::atomic<uint64_t> uplink_packets{0};
  std::atomic<uint64_t> downlink_packets{0};
  std::atomic<uint64_t> uplink_bytes{0};
  std::atomic<uint64_t> last_activity_ms;
  std::atomic<uint64_t> buffered_bytes;  // queued, not yet taken by the uplink pump
  std::atomic<bool> established{false};
  std::atomic<uint64_t> dropped_packets{0};  // datagrams either way that could not be sent

  // A payload of n bytes sent into the tunnel.
  void record_uplink(uint64_t n, uint64_t now_ms) noexcept;
  // A queued payload of n bytes taken from the queue: its bytes leave the
  // target's budget.
  void release_buffered(uint64_t n) noexcept { buffered_bytes.fetch_sub(n, std::memory_order_relaxed); }
  void record_downlink(uint64_t now_ms) noexcept;
  void mark_established() noexcept { established.store(true, std::memory_order_relaxed); }
  // One more datagram that could not be sent; the count so far.
  uint64_t record_dropped() noexcept { return dropped_packets.fetch_add(1, std::memory_order_relaxed) + 1; }
  // More than two payloads sent and at least one answer.
  bool is_active_conversation() const noexcept;
};

// (2 x downlink + uplink + 1000 when established, else 10) divided by one
// plus the seconds since the last activity: answered, busy and recent
// targets score high.
double udp_session_score(const UdpFlowStats& stats, uint64_t now_ms) noexcept;

// A target's established path into the tunnel: while one is attached and
// nothing waits in the target's queue, the association hands it each
// payload at once instead of queueing it.
class UdpInlineUplink {
 public:
  virtual ~UdpInlineUplink() = default;
  // Sends the payload now (a failed send counts as taken: the path ends);
  // false when the path has ended, the payload then untouched.
  virtual bool send(std::span<const uint8_t> payload) = 0;
};

using UdpPayload = std::vector<uint8_t>;
using UdpPayloadQueue = rt::BoundedChannel<UdpPayload>;

// The receiving side of a target's queue. Dropping it closes the queue, so
// that the next admission for the target finds the session gone.
class UdpQueueReceiver {
 public:
  explicit UdpQueueReceiver(UdpPayloadQueue queue) : queue_(std::move(queue)) {}
  UdpQueueReceiver(UdpQueueReceiver&& other) noexcept : queue_(std::exchange(other.queue_, std::nullopt)) {}
  UdpQueueReceiver& operator=(UdpQueueReceiver&&) = delete;
  ~UdpQueueReceiver() {
    if (queue_) queue_->close();
  }
  rt::Task<std::optional<UdpPayload>> recv() { return queue_->recv(); }

 private:
  std::optional<UdpPayloadQueue> queue_;
};

// What the table hands out for a new target.
struct NewUdpSession {
  UdpQueueReceiver queue;
  rt::CancellationToken cancel;
  std::shared_ptr<UdpFlowStats> stats;
};

struct UdpAdmission {
  enum class Kind : uint8_t { Queued, Created, Rejected };
  Kind kind = Kind::Queued;
  std::optional<NewUdpSession> created;  // Created
  std::string_view reason;               // Rejected

  static UdpAdmission rejected(std::string_view why) { return {Kind::Rejected, std::nullopt, why}; }
};

struct UdpEvictionCandidate {
  std::string target;
  double score = 0;
  bool is_protected = false;  // an active conversation
};

class UdpSessionTable {
 public:
  UdpSessionTable(std::size_t max_sessions, std::size_t max_connecting);
  ~UdpSessionTable();  // cancels every remaining session
  UdpSessionTable(const UdpSessionTable&) = delete;
  UdpSessionTable& operator=(const UdpSessionTable&) = delete;

  // Sends the payload through its target's attached uplink, or queues a
  // copy for its target, or opens the target, or refuses the payload
  // (dropped) with the reason.
  UdpAdmission admit_udp_datagram(const std::string& target, const rt::CancellationToken& association,
                                  std::span<const uint8_t> payload);
  // Attaches the uplink to the target's entry when it is still the session
  // `stats` belongs to; an uplink that has ended is let go at the next
  // admission.
  void attach_uplink(const std::string& target, const UdpFlowStats* stats,
                     std::shared_ptr<UdpInlineUplink> uplink);

  // Cancels and removes every entry idle for more than threshold_ms.
  void evict_idle_udp_sessions(uint64_t now_ms, uint64_t threshold_ms);
  std::vector<UdpEvictionCandidate> udp_eviction_candidates(uint64_t now_ms) const;
  // Cancels and removes the target's entry only when it is the session that
  // `stats` belongs to.
  void remove_udp_session_if_current(const std::string& target, const UdpFlowStats* stats);
  void cancel_all_udp_sessions();

  std::size_t size() const noexcept { return sessions_.size(); }
  std::size_t max_sessions() const noexcept { return max_sessions_; }
  std::size_t max_connecting() const noexcept { return max_connecting_; }

 private:
  struct Entry {
    UdpPayloadQueue queue;
    rt::CancellationToken cancel;
    std::shared_ptr<UdpFlowStats> stats;
    std::shared_ptr<UdpInlineUplink> uplink;  // once established
  };
  // A hash of the target text under a seed drawn once per process, so that
  // the table's iteration order (which breaks ties between equal scores) is
  // not the same from run to run.
  struct SeededHash {
    std::size_t operator()(const std::string& text) const noexcept;
  };
  enum class Queueing : uint8_t { Queued, Full, OverBudget, Gone };
  Queueing queue_into(Entry& entry, std::span<const uint8_t> payload);
  // True when the entry's uplink took the payload.
  static bool send_inline(Entry& entry, std::span<const uint8_t> payload);
  std::optional<UdpAdmission> make_room(uint64_t now_ms);

  std::unordered_map<std::string, Entry, SeededHash> sessions_;
  std::size_t max_sessions_;
  std::size_t max_connecting_;
};

// The table as an association and its target tasks share it: every
// operation runs under the mutex, which is held for one operation only.
struct SharedUdpSessionTable {
  SharedUdpSessionTable(std::size_t max_sessions, std::size_t max_connecting)
      : table(max_sessions, max_connecting) {}
  rt::AsyncMutex mutex;
  UdpSessionTable table;
};

}  // namespace zelpor::socks5
