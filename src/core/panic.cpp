/*
 * Ends the process on a broken invariant or an escaped exception, after one logged line. Direct
 * calls to panic and the handler given to std::terminate each build a description, and both paths
 * meet in report_and_abort, where a single flag picks the one thread that reports. The hook
 * matters for the terminate path alone; panic works without it.
 */
#include "core/panic.h"

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"

namespace zelpor::core {
namespace {
std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_panicking{false};

[[noreturn]] void report_and_abort(const std::string& description) noexcept {
  // Only the first panicking thread reports; any other waits for the abort.
  if (!g_panicking.exchange(true)) {
    log_error("TAVRIX ENGINE PANIC: {}", description);
    std::abort();
  }
  for (;;) std::this_thread::yield();
}

[[noreturn]] void on_terminate() noexcept {
  std::string description = "terminate called without an active exception";
  // Rethrowing is how the handler learns the type of the exception in flight, since what() exists
  // on std::exception alone.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = fmt::format("uncaught exception: {}", e.what());
    } catch (...) {
      description = "uncaught exception of unknown type";
    }
  }
  report_and_abort(description);
}
}  // namespace

void install_panic_hook() noexcept {
  if (!g_hook_installed.exchange(true)) std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) noexcept {
  std::string description;
  try {
    description = fmt::format("panicked at {}:{}: {}", where.file_name(), where.line(), message);
  } catch (...) {
    // Formatting can throw, for example when memory runs out; the bare message then goes out
    // without its location.
    description.assign(message);
  }
  report_and_abort(description);
}

}  // namespace zelpor::core
