// The 24 engine counters: signed 64-bit atomics, bumped lock-free by the
// front ends, relays and pools, read slot by slot by the status outputs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace zelpor::core {

enum CounterSlot : size_t {
  kConnectionsTotal = 0,
  kActiveConns = 1,
  kConnectionsWs = 2,
  kUnused3 = 3,
  kConnectionsCfproxy = 4,
  kConnectionsAwg = 5,
  kSocks5V2Sessions = 6,
  kSocks5V1Downgrades = 7,
  kSocks5FastpathHits = 8,
  kSocks5FallbackTriggers = 9,
  kHttpRejects = 10,
  kUnused11 = 11,
  kConnectionsBad = 12,
  kWsErrors = 13,
  kTxBytes = 14,
  kRxBytes = 15,
  kPoolHits = 16,
  kPoolMisses = 17,
  kVpnBytesUp = 18,
  kVpnBytesDown = 19,
  kVpnPacketsUp = 20,
  kVpnPacketsDown = 21,
  kMtproto429Hits = 22,
  kSocks5429Hits = 23,
  kCounterSlots = 24,
};

class EngineCounters {
 public:
  // Adds saturate at INT64_MAX; amounts below zero are ignored, so a slot
  // never wraps and never goes below zero.
  void increment(CounterSlot slot) noexcept { add(slot, 1); }
  void add(CounterSlot slot, int64_t amount) noexcept;
  int64_t load(CounterSlot slot) const noexcept { return slots_[slot].load(std::memory_order_relaxed); }
  void store(CounterSlot slot, int64_t value) noexcept {
    slots_[slot].store(value, std::memory_order_relaxed);
  }
  // Slot 1: subtract 1 only while the slot is above 0.
  void decrement_active_conns() noexcept;
  // Zeroes slots 0..17, 22 and 23; the VPN slots 18..21 keep their values.
  void reset_session_counters() noexcept;

 private:
  // Each slot on its own cache line: relays on different workers bump
  // slots 14 and 15 without false sharing with the connection counters.
  struct alignas(64) Slot : std::atomic<int64_t> {
    Slot() : std::atomic<int64_t>(0) {}
  };
  std::array<Slot, kCounterSlots> slots_;
};

EngineCounters& engine_counters() noexcept;

// "1023.0B", "1.0KB", ... "1024.0TB": one decimal, at most four steps.
std::string format_byte_count(int64_t n);
// "total={} active={} ws={} cf={} ... up={} down={}"
std::string format_status_line(const EngineCounters& counters);
// "акт:{} | ... | ↑{} ↓{}"; optional parts only when their slot is above 0.
std::string format_short_status(const EngineCounters& counters);

}  // namespace zelpor::core
