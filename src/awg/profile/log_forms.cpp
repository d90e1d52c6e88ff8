/*
 * Formats stage-tagged messages and durations for log lines and error texts; both functions build
 * their result from their arguments alone.
 */
#include "awg/profile/log_forms.h"

#include "core/log.h"

namespace zelpor::awg {

std::string stage_text(std::string_view profile, std::string_view stage, std::string_view endpoint,
                       std::string_view message) {
  return fmt::format("[profile='{}', stage='{}', endpoint='{}'] {}", core::escape_log_text(profile), stage,
                     core::escape_log_text(endpoint), message);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  // A negative duration is clamped to zero first, since casting it to unsigned would give a huge
  // value; it prints as "0ns".
  const uint64_t total = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  const auto decimal = [](uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
      // The padding keeps leading zeros: 1,050,000,000 ns leaves the fraction 50,000,000, padded
      // to "050000000" and trimmed to "05", giving "1.05s" rather than "1.5s".
      std::string decimals = fmt::format("{:0{}}", fraction, digits);
      decimals.erase(decimals.find_last_not_of('0') + 1);
      out += "." + decimals;
    }
    out += unit;
    return out;
  };
  constexpr uint64_t kNanosPerSecond = 1'000'000'000;
  const uint64_t seconds = total / kNanosPerSecond;
  const uint64_t nanos = total % kNanosPerSecond;
  if (seconds > 0) return decimal(seconds, nanos, 9, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 3, "µs");
  return decimal(nanos, 0, 0, "ns");
}

}  // namespace zelpor::awg
