/*
 * Measures the round trip to a host by running the system's ping program and parsing its text. The
 * host text is vetted before anything else, then the program is looked up, its arguments are built
 * and the run is awaited, and a step that yields nothing ends the probe with nullopt. The parser
 * is a pure function of the output, so it works on a captured text without running ping.
 */
#include "net/ping.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/domain_key.h"
#include "core/text.h"
#include "net/child_process.h"
#include "net/probe_hosts.h"
#include "net/probe_results.h"

namespace zelpor::net {
namespace {

constexpr std::string_view kReplyTime = "time=";
constexpr std::string_view kSummary = "min/avg/max/mdev = ";

// A decimal floating-point text (an optional sign, digits, fraction,
// exponent, "inf" or "nan"), nothing else around it.
std::optional<double> read_number(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here; a second one, as in "++5", is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The check of `end` refuses trailing text: from_chars alone would read "12.6x" as 12.6.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A value above 0 in whole milliseconds, saturating.
std::optional<int64_t> whole_latency(std::optional<double> ms) {
  // Written as !(x > 0) so that NaN, which compares false with everything, is refused along with
  // zero and negative values.
  if (!ms || !(*ms > 0)) return std::nullopt;
  const double rounded = std::round(*ms);
  // The literal becomes 2^63 as a double, the first value that does not fit; casting it or
  // infinity to int64_t would be undefined.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(rounded);
}

}  // namespace

std::vector<std::string> ping_arguments(std::string_view host, uint64_t timeout_ms) {
  const auto wait_ms = static_cast<uint64_t>(probe_duration(timeout_ms).count());
  // 1500 ms gives 1 + 1 = 2 seconds, and 0 ms is raised to 1.
  const uint64_t seconds = std::max<uint64_t>(1, wait_ms / 1000 + (wait_ms % 1000 != 0 ? 1 : 0));
  return {"-n", "-c", "1", "-W", std::to_string(seconds), "--", std::string(host)};
}

std::optional<int64_t> parse_ping_latency(std::string_view output) {
  if (const size_t at = output.find(kReplyTime); at != std::string_view::npos) {
    const std::string_view rest = output.substr(at + kReplyTime.size());
    size_t end = rest.find(" ms");
    if (end == std::string_view::npos) end = rest.find(' ');
    if (end == std::string_view::npos) end = rest.find('\n');
    // No summary can follow in this case, because its own text holds spaces and one of them would
    // have served as the end.
    if (end == std::string_view::npos) return std::nullopt;
    if (auto latency = whole_latency(read_number(core::trim_white_space(rest.substr(0, end)))))
      return latency;
  }
  if (const size_t at = output.find(kSummary); at != std::string_view::npos) {
    const std::string_view rest = output.substr(at + kSummary.size());
    const size_t first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    // For "10.1/12.6/15.0/2.0 ms" this takes "12.6", which becomes 13. Without a second slash the
    // count is very large and substr stops at the end of the text.
    const std::string_view average = rest.substr(first + 1, rest.find('/', first + 1) - (first + 1));
    return whole_latency(read_number(core::trim_white_space(average)));
  }
  return std::nullopt;
}

rt::Task<std::optional<int64_t>> probe_icmp_ping(std::string host, uint64_t timeout_ms) {
  // `name` is a view into `host`, which the coroutine holds by value, so it stays valid across the
  // await.
  const std::optional<std::string_view> name = probe_host_name(host);
  if (!name) co_return std::nullopt;
  const std::optional<std::string> program = find_program(kPingProgram);
  if (!program) co_return std::nullopt;
  // For 1500 ms ping is told to wait 2 s while the run is limited to 1750 ms, so this limit can
  // end the run before ping gives up by itself.
  const auto limit = probe_duration(timeout_ms) + kPingStartMargin;
  const std::optional<std::string> output =
      co_await run_program(*program, ping_arguments(*name, timeout_ms), limit);
  if (!output) co_return std::nullopt;
  co_return parse_ping_latency(core::decode_utf8_lossy(*output));
}

}  // namespace zelpor::net
