/*
 * Checks the text the engine writes to stderr: level prefixes, the switch for debug lines, the
 * escaping of control characters and the line printed on a panic. The ordinary log tests capture
 * stderr within the process, while the panic tests abort and so run as death tests. Verbose
 * logging is a process-wide switch, so the tests that turn it on turn it off again.
 */
#include "core/log.h"
#include "core/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

// Counts how often it is formatted, through a pointer because the value itself may be copied on
// the way to the formatter.
struct CountsFormatting {
  int* formatted;
};
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const CountsFormatting& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace zelpor::core {
namespace {

TEST(Log, PrefixesAndDebugGate) {
  testing::internal::CaptureStderr();
  set_verbose_logging(false);
  log_line("plain");
  log_warn("careful");
  log_error("broken");
  log_debug("hidden {}", 1);
  set_verbose_logging(true);
  log_debug("shown {}", 2);
  set_verbose_logging(false);
  log_debug("hidden again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "plain\n[WARN] careful\n[ERROR] broken\n[DEBUG] shown 2\n");
}

// A finished text is written as it is, braces included; a format with
// arguments is formatted.
TEST(Log, FinishedTextsAndFormats) {
  testing::internal::CaptureStderr();
  const std::string finished = "kept {} {:x}";
  log_line(finished);
  log_warn(finished);
  log_line("line {} of {}", 1, "two");
  log_warn("warn {:>3}", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kept {} {:x}\n[WARN] kept {} {:x}\nline 1 of two\n[WARN] warn   7\n");
}

TEST(Log, DebugMessageIsNotFormattedWhenOff) {
  set_verbose_logging(false);
  int formatted = 0;
  // The counter stays at 0, so a debug call that is switched off does not pay for formatting its
  // arguments.
  log_debug("{}", CountsFormatting{&formatted});
  EXPECT_EQ(formatted, 0);
  testing::internal::CaptureStderr();
  set_verbose_logging(true);
  log_debug("{}", CountsFormatting{&formatted});
  set_verbose_logging(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[DEBUG] x\n");
  EXPECT_EQ(formatted, 1);
}

TEST(Log, EscapeControlCharacters) {
  struct Case {
    std::string_view text, shown;
  } cases[] = {
      {"a\nb\r\x01z\x7f", "a\\x0ab\\x0d\\x01z\\x7f"},
      {"пользователь", "пользователь"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"next\xc2\x85line \xc2\x9b", "next\\u0085line \\u009b"},  // C1 controls
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},  // line and paragraph separators
      {"\xc2\xa0\xe2\x80\xaf\xf0\x9f\x98\x80", "\xc2\xa0\xe2\x80\xaf\xf0\x9f\x98\x80"},  // kept
      {"bad\xff\xc0\xaf"
       "end",
       "bad\\xff\\xc0\\xafend"},                  // invalid and overlong
      {"cut\xe2\x80", "cut\\xe2\\x80"},           // truncated sequence
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},  // a surrogate
      {std::string_view("nul\0", 4), "nul\\x00"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.text), c.shown) << escape_log_text(c.text);
}

TEST(PanicDeathTest, OneLineThenAbort) {
  // The pattern is anchored at both ends, so the panic line has to be the whole of the child's
  // stderr.
  EXPECT_DEATH(panic("invariant broken"),
               "^\\[ERROR\\] TAVRIX ENGINE PANIC: panicked at .*:[0-9]+: invariant broken\n$");
}

TEST(PanicDeathTest, UncaughtExceptionGoesThroughHook) {
  // The hook is installed inside the death statement, so it takes effect in the child process and
  // not in the test runner. The exception leaves a thread function, which makes the C++ runtime
  // call std::terminate.
  EXPECT_DEATH(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      "^\\[ERROR\\] TAVRIX ENGINE PANIC: uncaught exception: worker failed\n$");
}

}  // namespace
}  // namespace zelpor::core
