// The circuit breaker's cooldown ladder and states at chosen instants, and
// the diagnostic form of durations in the uplink's lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "awg/io/breaker.h"
#include "awg/profile/log_forms.h"
#include "core/log.h"
#include "support/stderr_capture.h"

namespace zelpor::awg {
namespace {

using namespace std::chrono_literals;
using zelpor::test::StderrCapture;

TEST(Breaker, CooldownsDoubleFromThreeSecondsToThirtyWithJitter) {
  // The breaker's lines are debug lines and appear only with verbose logging. The switch is
  // process-wide, so the test turns it off again at the end.
  core::set_verbose_logging(true);
  AwgCircuitBreaker breaker;
  const auto t0 = AwgCircuitBreaker::Clock::now();
  // Lowest cooldown in milliseconds after failures 1 to 6: 3000 doubled each time, with the fifth
  // step's 48000 held at 30000.
  const uint64_t ladder[] = {3000, 6000, 12000, 24000, 30000, 30000};
  StderrCapture log;
  for (uint64_t floor : ladder) {
    // Every failure is recorded at the same instant, so open_until - t0 is that failure's cooldown
    // alone.
    breaker_record_failure(breaker, t0);
    const auto cooldown =
        std::chrono::duration_cast<std::chrono::milliseconds>(*breaker.open_until - t0).count();
    EXPECT_GE(cooldown, static_cast<int64_t>(floor));
    EXPECT_LT(cooldown, static_cast<int64_t>(floor + 1000));
  }
  EXPECT_EQ(breaker.failures, 6u);
  EXPECT_EQ(breaker.state, BreakerState::Open);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m,
                                 std::regex(R"(\[DEBUG\] AWG circuit breaker: failure recorded )"
                                            R"(\(consecutive=(\d+)\); open for (\d+)ms)")))
        << lines[i];
    EXPECT_EQ(std::stoul(m[1]), i + 1);
    // Whole seconds are compared because the jitter stays under 1000 ms: 6431 and 6000 both give
    // 6.
    EXPECT_EQ(std::stoull(m[2]) / 1000, ladder[i] / 1000);
  }
  core::set_verbose_logging(false);
}

TEST(Breaker, OpenRefusesUntilTheCooldownThenLetsOneDialTry) {
  core::set_verbose_logging(true);
  AwgCircuitBreaker breaker;
  const auto t0 = AwgCircuitBreaker::Clock::now();
  EXPECT_TRUE(breaker_allows_dial(breaker, t0));
  breaker_record_failure(breaker, t0);
  const auto until = *breaker.open_until;
  // The end is exclusive: one millisecond before it the breaker still refuses, and at the instant
  // itself it no longer counts as open.
  EXPECT_TRUE(breaker_is_open(breaker, until - 1ms));
  EXPECT_FALSE(breaker_allows_dial(breaker, until - 1ms));
  EXPECT_FALSE(breaker_is_open(breaker, until));
  StderrCapture log;
  EXPECT_TRUE(breaker_allows_dial(breaker, until));
  EXPECT_EQ(breaker.state, BreakerState::HalfOpen);
  // Asking again in HalfOpen is allowed too and logs nothing, so the transition line appears once.
  EXPECT_TRUE(breaker_allows_dial(breaker, until));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[DEBUG] AWG circuit breaker: cooldown expired; transitioning to HalfOpen"});
  // A failed try reopens it with the next cooldown; a success closes it.
  breaker_record_failure(breaker, until);
  EXPECT_EQ(breaker.failures, 2u);
  // The failure count carries over through HalfOpen, so this second failure gets the 6 s step and
  // not 3 s again.
  EXPECT_GE(*breaker.open_until - until, 6000ms);
  breaker_reset(breaker);
  EXPECT_EQ(breaker.failures, 0u);
  EXPECT_EQ(breaker.state, BreakerState::Closed);
  EXPECT_FALSE(breaker.open_until);

  // The count saturates: the first failure brings it to UINT32_MAX and the second leaves it there
  // instead of wrapping to 0.
  breaker.failures = UINT32_MAX - 1;
  breaker_record_failure(breaker, t0);
  breaker_record_failure(breaker, t0);
  EXPECT_EQ(breaker.failures, UINT32_MAX);
  core::set_verbose_logging(false);
}

TEST(LogForms, DurationsInTheirDiagnosticForm) {
  // The unit is the largest one that the duration fills, and trailing zeros of the fraction are
  // dropped: 12345 ns is 12 µs and 345 ns, hence 12.345µs. Seconds are the largest unit, so 90 s
  // is not split into minutes.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},      {7ns, "7ns"},
      {1500ns, "1.5µs"}, {12345ns, "12.345µs"},
      {250ms, "250ms"},  {1500us, "1.5ms"},
      {3s, "3s"},        {90s, "90s"},
      {1500ms, "1.5s"},  {1000000001ns, "1.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

}  // namespace
}  // namespace zelpor::awg
