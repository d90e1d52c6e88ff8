/*
 * Decides whether a packet counter is new, from a bitmap indexed by distance below the highest
 * counter accepted. The precheck only reads; the check repeats it before changing anything, so a
 * caller can test early and commit later. Neither locks, so callers sharing a window must
 * serialize access.
 */
#include "awg/protocol/replay.h"

#include "awg/profile/profile.h"

namespace zelpor::awg {
namespace {

constexpr std::size_t kWords = kReplayWindowSize / 64;

bool position_set(const ReplayWindow& w, uint64_t position) noexcept {
  return (w.bitmap[position / 64] >> (position % 64)) & 1;
}

void set_position(ReplayWindow& w, uint64_t position) noexcept {
  w.bitmap[position / 64] |= uint64_t{1} << (position % 64);
}

// Moves every position d places toward the old end; positions past the
// window fall out and positions 0..d-1 become clear.
void advance(ReplayWindow& w, uint64_t d) noexcept {
  if (d >= kReplayWindowSize) {
    w.bitmap.fill(0);
    return;
  }
  const std::size_t words = d / 64;
  const unsigned bits = static_cast<unsigned>(d % 64);
  // Runs from the top word down, because each word is built from lower ones that must still hold
  // their old bits.
  for (std::size_t i = kWords; i-- > 0;) {
    uint64_t word = 0;
    if (i >= words) {
      word = w.bitmap[i - words] << bits;
      // For d = 70, word 2 takes word 1 shifted left by 6 and the top 6 bits of word 0. With bits
      // at 0 the right shift would be by 64, which is undefined.
      if (bits != 0 && i > words) word |= w.bitmap[i - words - 1] >> (64 - bits);
    }
    w.bitmap[i] = word;
  }
}

}  // namespace

std::string_view replay_error_text(ReplayError error) noexcept {
  switch (error) {
    case ReplayError::Replay:
      return "replay packet detected";
    case ReplayError::TooOld:
      return "packet counter too old (outside window)";
    case ReplayError::Exhausted:
      return "packet counter exhausted (exceeds REJECT_AFTER_MESSAGES)";
  }
  return "";
}

std::optional<ReplayError> replay_window_precheck(const ReplayWindow& window, uint64_t counter) noexcept {
  if (counter >= kRejectAfterMessages) return ReplayError::Exhausted;
  if (!window.initialized || counter > window.highest) return std::nullopt;
  const uint64_t d = window.highest - counter;
  // With highest at 5000, counter 2953 (d = 2047) is still inside and 2952 is too old.
  if (d >= kReplayWindowSize) return ReplayError::TooOld;
  if (position_set(window, d)) return ReplayError::Replay;
  return std::nullopt;
}

rt::Status<ReplayError> replay_window_check(ReplayWindow& window, uint64_t counter) noexcept {
  if (auto refused = replay_window_precheck(window, counter)) return rt::err(*refused);
  if (!window.initialized) {
    window.bitmap.fill(0);
    window.initialized = true;
  } else if (counter <= window.highest) {
    set_position(window, window.highest - counter);
    return rt::ok_status;
  } else {
    advance(window, counter - window.highest);
  }
  window.highest = counter;
  set_position(window, 0);
  return rt::ok_status;
}

}  // namespace zelpor::awg
