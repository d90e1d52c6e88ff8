/*
 * Decides for each client datagram whether it leaves at once through its target's uplink, waits in
 * the target's queue, opens a new target or is refused. admit_udp_datagram drives this: it tries
 * the existing entry first, and only when a target must be opened does it sweep idle entries,
 * check the connecting limit and evict. Table entry and session task share one UdpFlowStats, whose
 * address tells a session from a later one for the same target. The counters are atomic but the
 * map is not, so calls on one table must not overlap.
 */
#include "socks5/udp_sessions.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/random.h"

namespace zelpor::socks5 {
namespace {

// With no packets counted, an established target idle for 59 s scores 1000 / 60 = 16.7, still
// above the 10 of a fresh connecting one.
constexpr double kEstablishedWeight = 1000;
constexpr double kConnectingWeight = 10;

// UdpAdmission::reason is only a view; these literals outlive every admission that carries one.
constexpr std::string_view kOverBudget = "Target buffered byte budget exceeded";
constexpr std::string_view kQueueFull = "Target packet queue capacity full";
constexpr std::string_view kTooManyConnecting = "Concurrent connecting sessions limit reached";
constexpr std::string_view kNoCandidates = "Session table full and no eligible candidates to evict";
constexpr std::string_view kProtected = "Active conversations protected from eviction";

}  // namespace

uint64_t unix_millis_now() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Cast unchecked, a negative count would wrap to a huge time and make every session look idle.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

void UdpFlowStats::record_uplink(uint64_t n, uint64_t now_ms) noexcept {
  // Relaxed order is enough: no other data is published through these counters, and a reader may
  // see one updated before the next.
  uplink_packets.fetch_add(1, std::memory_order_relaxed);
  uplink_bytes.fetch_add(n, std::memory_order_relaxed);
  last_activity_ms.store(now_ms, std::memory_order_relaxed);
}

void UdpFlowStats::record_downlink(uint64_t now_ms) noexcept {
  downlink_packets.fetch_add(1, std::memory_order_relaxed);
  last_activity_ms.store(now_ms, std::memory_order_relaxed);
}

bool UdpFlowStats::is_active_conversation() const noexcept {
  // Three payloads out and one answer protect a target; two out do not, however many answers came.
  return uplink_packets.load(std::memory_order_relaxed) > 2 &&
         downlink_packets.load(std::memory_order_relaxed) > 0;
}

double udp_session_score(const UdpFlowStats& stats, uint64_t now_ms) noexcept {
  const double numerator =
      2.0 * static_cast<double>(stats.downlink_packets.load(std::memory_order_relaxed)) +
      static_cast<double>(stats.uplink_packets.load(std::memory_order_relaxed)) +
      (stats.established.load(std::memory_order_relaxed) ? kEstablishedWeight : kConnectingWeight);
  const uint64_t last = stats.last_activity_ms.load(std::memory_order_relaxed);
  // Another thread may have stored a later time, or the clock stepped back; the unsigned
  // difference would then wrap, so the divisor stays 1.
  const double divisor = now_ms > last ? 1.0 + static_cast<double>(now_ms - last) / 1000.0 : 1.0;
  return numerator / divisor;
}

std::size_t UdpSessionTable::SeededHash::operator()(const std::string& text) const noexcept {
  // The seed must stay fixed while a table lives, or stored keys could no longer be found.
  static const uint64_t seed = core::thread_random_u64();
  // FNV-1a from the seed, then a final avalanche (splitmix64's).
  uint64_t h = seed ^ 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  // Multiplication carries bits only upwards; the shifts fold the high bits back into the low
  // ones.
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

UdpSessionTable::UdpSessionTable(std::size_t max_sessions, std::size_t max_connecting)
    : max_sessions_(max_sessions), max_connecting_(max_connecting) {}

UdpSessionTable::~UdpSessionTable() { cancel_all_udp_sessions(); }

bool UdpSessionTable::send_inline(Entry& entry, std::span<const uint8_t> payload) {
  // Whatever waits in the queue goes first, through the target's pump.
  if (!entry.uplink || entry.stats->buffered_bytes.load(std::memory_order_relaxed) != 0) return false;
  // A false return leaves the payload untouched, so the caller can still queue it.
  if (entry.uplink->send(payload)) return true;
  entry.uplink.reset();  // it has ended
  return false;
}

UdpSessionTable::Queueing UdpSessionTable::queue_into(Entry& entry, std::span<const uint8_t> payload) {
  const uint64_t n = payload.size();
  // With 131000 bytes waiting, 72 more just reach the limit of 131072 and 73 are refused. A pump
  // releasing bytes meanwhile only lowers the sum.
  if (entry.stats->buffered_bytes.load(std::memory_order_relaxed) + n > kUdpTargetBufferedBytesLimit) {
    return Queueing::OverBudget;
  }
  // Counted before the hand-over: the pump may take the payload at once.
  entry.stats->buffered_bytes.fetch_add(n, std::memory_order_relaxed);
  UdpPayload copy(payload.begin(), payload.end());
  if (entry.queue.try_send(copy)) return Queueing::Queued;
  // Nobody will take this payload, so its bytes are given back; left counted, they would shrink
  // the budget for good and keep send_inline shut.
  entry.stats->buffered_bytes.fetch_sub(n, std::memory_order_relaxed);
  return entry.queue.is_closed() ? Queueing::Gone : Queueing::Full;
}

UdpAdmission UdpSessionTable::admit_udp_datagram(const std::string& target,
                                                 const rt::CancellationToken& association,
                                                 std::span<const uint8_t> payload) {
  if (auto it = sessions_.find(target); it != sessions_.end()) {
    if (it->second.cancel.is_cancelled()) {
      // Falls through to open a new session for the same target with this payload.
      sessions_.erase(it);
    } else if (send_inline(it->second, payload)) {
      // Queued also stands for a payload the uplink has already taken.
      return {UdpAdmission::Kind::Queued, std::nullopt, {}};
    } else {
      switch (queue_into(it->second, payload)) {
        case Queueing::Queued:
          return {UdpAdmission::Kind::Queued, std::nullopt, {}};
        case Queueing::OverBudget:
          return UdpAdmission::rejected(kOverBudget);
        case Queueing::Full:
          return UdpAdmission::rejected(kQueueFull);
        case Queueing::Gone:
          // The receiver was dropped. Cancelling stops whatever still holds the token, and the
          // payload then goes on to open a fresh session.
          it->second.cancel.cancel();
          sessions_.erase(it);
          break;
      }
    }
  }

  const uint64_t now = unix_millis_now();
  // Sweeping first keeps idle entries from counting towards either limit below.
  evict_idle_udp_sessions(now, kUdpIdleTargetMs);
  const auto connecting = std::count_if(sessions_.begin(), sessions_.end(), [](const auto& kv) {
    return !kv.second.stats->established.load(std::memory_order_relaxed);
  });
  // Checked before make_room, so that a refusal here costs no other target its place.
  if (static_cast<std::size_t>(connecting) >= max_connecting_)
    return UdpAdmission::rejected(kTooManyConnecting);
  if (sessions_.size() >= max_sessions_) {
    if (auto refused = make_room(now)) return std::move(*refused);
  }

  UdpPayloadQueue queue(kUdpTargetQueueCapacity);
  // The constructor counts the first payload's bytes, since it does not pass through queue_into.
  auto stats = std::make_shared<UdpFlowStats>(now, payload.size());
  UdpPayload first(payload.begin(), payload.end());
  queue.try_send(first);
  // A child token lets the association's cancellation reach this session, while cancelling the
  // session leaves the other targets running.
  Entry entry{queue, association.child_token(), stats, nullptr};
  NewUdpSession created{UdpQueueReceiver(queue), entry.cancel, std::move(stats)};
  sessions_.insert_or_assign(target, std::move(entry));
  return {UdpAdmission::Kind::Created, std::move(created), {}};
}

// Drops the lowest-scoring target unless it is a live conversation; the
// refusal when no room can be made.
std::optional<UdpAdmission> UdpSessionTable::make_room(uint64_t now_ms) {
  auto candidates = udp_eviction_candidates(now_ms);
  // Reached only when the table is empty, that is with max_sessions 0.
  if (candidates.empty()) return UdpAdmission::rejected(kNoCandidates);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.score < b.score; });
  const auto& lowest = candidates.front();
  // Only the lowest score is looked at: when it is protected, higher-scoring unprotected targets
  // are not tried.
  if (lowest.is_protected) return UdpAdmission::rejected(kProtected);
  core::log_debug("SOCKS5 UDP: Evicting low-score target {}", core::escape_log_text(lowest.target));
  auto it = sessions_.find(lowest.target);
  it->second.cancel.cancel();
  sessions_.erase(it);
  return std::nullopt;
}

void UdpSessionTable::evict_idle_udp_sessions(uint64_t now_ms, uint64_t threshold_ms) {
  std::erase_if(sessions_, [&](const auto& kv) {
    const uint64_t last = kv.second.stats->last_activity_ms.load(std::memory_order_relaxed);
    const uint64_t idle = now_ms > last ? now_ms - last : 0;
    // An entry idle for exactly the threshold stays: at 60000 ms it is kept, at 60001 it goes.
    if (idle <= threshold_ms) return false;
    core::log_debug("SOCKS5 UDP: Evicting idle target session {}", core::escape_log_text(kv.first));
    kv.second.cancel.cancel();
    return true;
  });
}

std::vector<UdpEvictionCandidate> UdpSessionTable::udp_eviction_candidates(uint64_t now_ms) const {
  std::vector<UdpEvictionCandidate> out;
  out.reserve(sessions_.size());
  for (const auto& [target, entry] : sessions_) {
    // Scores are computed once into copies, so counters changing during the sort cannot upset its
    // ordering.
    out.push_back({target, udp_session_score(*entry.stats, now_ms), entry.stats->is_active_conversation()});
  }
  return out;
}

void UdpSessionTable::remove_udp_session_if_current(const std::string& target, const UdpFlowStats* stats) {
  auto it = sessions_.find(target);
  // Keeps a session that ends late from removing its successor. The caller must still hold its
  // stats, or the address could have been reused.
  if (it == sessions_.end() || it->second.stats.get() != stats) return;
  it->second.cancel.cancel();
  sessions_.erase(it);
}

void UdpSessionTable::attach_uplink(const std::string& target, const UdpFlowStats* stats,
                                    std::shared_ptr<UdpInlineUplink> uplink) {
  auto it = sessions_.find(target);
  // An uplink arriving after its session was replaced is dropped, so it never carries the newer
  // session's payloads.
  if (it == sessions_.end() || it->second.stats.get() != stats) return;
  it->second.uplink = std::move(uplink);
}

void UdpSessionTable::cancel_all_udp_sessions() {
  // Only cancels here; erasing inside the loop would invalidate its iterator.
  for (auto& [target, entry] : sessions_) entry.cancel.cancel();
  sessions_.clear();
}

}  // namespace zelpor::socks5
