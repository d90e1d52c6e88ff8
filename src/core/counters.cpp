/*
 * Updates the engine's counters without locks and formats them as status text. Each slot is
 * changed and read on its own with relaxed ordering, so a status line may mix values from slightly
 * different moments. The counters live in the core state, which must be attached before
 * engine_counters() is first called.
 */
#include "core/counters.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/core_state.h"

namespace zelpor::core {

void EngineCounters::add(CounterSlot slot, int64_t amount) noexcept {
  if (amount <= 0) return;
  auto& cell = slots_[slot];
  int64_t current = cell.load(std::memory_order_relaxed);
  // Fast path: one atomic add while far from the top.
  if (current < std::numeric_limits<int64_t>::max() - amount) {
    // Other threads may have added since the load, so the value the add really met is checked
    // again.
    int64_t before = cell.fetch_add(amount, std::memory_order_relaxed);
    if (before <= std::numeric_limits<int64_t>::max() - amount) return;
    // Lost a race near the top: the add wrapped; pin to the maximum.
    cell.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
    return;
  }
  // A failed exchange reloads `current`, so the clamp is worked out afresh on each try. With
  // amount 5, a slot at max - 5 reaches exactly max, and one at max - 3 is held at max.
  while (!cell.compare_exchange_weak(current,
                                     current > std::numeric_limits<int64_t>::max() - amount
                                         ? std::numeric_limits<int64_t>::max()
                                         : current + amount,
                                     std::memory_order_relaxed)) {
  }
}

void EngineCounters::decrement_active_conns() noexcept {
  auto& cell = slots_[kActiveConns];
  int64_t current = cell.load(std::memory_order_relaxed);
  // The reload after a failed exchange repeats the zero test: two threads that both saw 1 leave 0,
  // not -1.
  while (current > 0 && !cell.compare_exchange_weak(current, current - 1, std::memory_order_relaxed)) {
  }
}

void EngineCounters::reset_session_counters() noexcept {
  for (size_t i = 0; i < kCounterSlots; ++i) {
    // The range test relies on the four VPN slots staying adjacent in the enum.
    if (i >= kVpnBytesUp && i <= kVpnPacketsDown) continue;
    slots_[i].store(0, std::memory_order_relaxed);
  }
}

EngineCounters& engine_counters() noexcept { return core_state().counters; }

std::string format_byte_count(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double x = static_cast<double>(n);
  size_t unit = 0;
  // The unit is chosen before rounding, so 1536 gives 1.5KB but 1048575 gives 1024.0KB. Values
  // beyond the last unit stay in TB.
  while (std::fabs(x) >= 1024.0 && unit + 1 < std::size(kUnits)) {
    x *= 1.0 / 1024.0;
    ++unit;
  }
  // fmt rounds the exact binary value to nearest, ties to even.
  return fmt::format("{:.1f}{}", x, kUnits[unit]);
}

std::string format_status_line(const EngineCounters& c) {
  // The pool field shows hits over hits plus misses: 3 hits and 1 miss print as 3/4.
  return fmt::format(
      "total={} active={} ws={} cf={} awg={} v2={} v1_down={} fp={} fb={} bad={} err={} "
      "pool={}/{} up={} down={}",
      c.load(kConnectionsTotal), c.load(kActiveConns), c.load(kConnectionsWs), c.load(kConnectionsCfproxy),
      c.load(kConnectionsAwg), c.load(kSocks5V2Sessions), c.load(kSocks5V1Downgrades),
      c.load(kSocks5FastpathHits), c.load(kSocks5FallbackTriggers), c.load(kConnectionsBad),
      c.load(kWsErrors), c.load(kPoolHits), c.load(kPoolHits) + c.load(kPoolMisses),
      format_byte_count(c.load(kTxBytes)), format_byte_count(c.load(kRxBytes)));
}

std::string format_short_status(const EngineCounters& c) {
  std::string out = fmt::format("акт:{}", c.load(kActiveConns));
  struct Optional {
    const char* label;
    CounterSlot slot;
  };
  static constexpr Optional kOptional[] = {
      {"ws", kConnectionsWs},           {"cf", kConnectionsCfproxy},
      {"awg", kConnectionsAwg},         {"v2", kSocks5V2Sessions},
      {"v1_down", kSocks5V1Downgrades}, {"fp", kSocks5FastpathHits},
      {"fb", kSocks5FallbackTriggers},  {"ош", kWsErrors},
      {"cf429_mt", kMtproto429Hits},    {"cf429_s5", kSocks5429Hits},
  };
  for (const auto& part : kOptional) {
    int64_t value = c.load(part.slot);
    // Zero parts are left out, so with all slots at zero the line is "акт:0 | ↑0.0B ↓0.0B".
    if (value > 0) out += fmt::format(" | {}:{}", part.label, value);
  }
  out += fmt::format(" | ↑{} ↓{}", format_byte_count(c.load(kTxBytes)), format_byte_count(c.load(kRxBytes)));
  return out;
}

}  // namespace zelpor::core
