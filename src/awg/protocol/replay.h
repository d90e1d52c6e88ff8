// The anti-replay window of a transport keypair: accepts every counter not
// seen before among the 2048 counters ending at the highest one accepted,
// in any order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/result.h"

namespace zelpor::awg {

inline constexpr std::size_t kReplayWindowSize = 2048;

enum class ReplayError : uint8_t { Replay, TooOld, Exhausted };

// "replay packet detected", "packet counter too old (outside window)",
// "packet counter exhausted (exceeds REJECT_AFTER_MESSAGES)".
std::string_view replay_error_text(ReplayError error) noexcept;

// Position i of the window stands for the counter `highest` - i and is bit
// i mod 64 of word i / 64; position 0 is `highest` itself.
struct ReplayWindow {
  uint64_t highest = 0;
  std::array<uint64_t, kReplayWindowSize / 64> bitmap{};
  bool initialized = false;
};

// Whether the counter would be refused, without changing the window.
std::optional<ReplayError> replay_window_precheck(const ReplayWindow& window, uint64_t counter) noexcept;

// Accepts the counter into the window, moving it forward for a new highest
// counter, or refuses it.
rt::Status<ReplayError> replay_window_check(ReplayWindow& window, uint64_t counter) noexcept;

}  // namespace zelpor::awg
