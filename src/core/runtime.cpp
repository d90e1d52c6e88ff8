#include "core/runtime.h"

#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>

#include "core/log.h"
#include "core/panic.h"
#include "runtime/spawn.h"
#include "runtime/time.h"

namespace zelpor::core {
namespace {

constexpr unsigned kUnknownProcessorCount = 4;
constexpr unsigned kMaxBlockingThreads = 32;

rt::Runtime* g_runtime = nullptr;

// At exit the loops stop and their workers are joined before the process's
// static teardown (OpenSSL's own cleanup among it, registered earlier and so
// run later) frees what a handler may be using; nothing resumes afterwards.
void stop_engine_loops() { g_runtime->stop_loops(); }

rt::Runtime* build_engine_runtime() {
  // The TLS client's process-wide defaults; a second call changes nothing.
  OPENSSL_init_ssl(0, nullptr);
  install_panic_hook();
  std::optional<unsigned> detected = rt::detect_processor_count();
  unsigned workers = rt::clamp_worker_count(detected);
  log_line("Engine runtime: {} worker threads ({} processors detected)", workers,
           detected.value_or(kUnknownProcessorCount));
  rt::RuntimeOptions options;
  options.workers = workers;
  options.thread_name = "zelpor-rt";
  options.max_blocking_threads = kMaxBlockingThreads;
  try {
    // Never destroyed: its loops stop at exit, its pending tasks with them.
    g_runtime = new rt::Runtime(std::move(options));
    std::atexit(stop_engine_loops);
    return g_runtime;
  } catch (...) {
    panic("failed to build the global engine runtime");
  }
}

// Passes over the heap are at least this far apart, from the end of one to
// the start of the next: requests that come sooner wait and are served by
// one pass.
constexpr auto kHeapTrimGap = std::chrono::seconds(3);

// A pass over the heap is wanted; the task that runs them is running (or
// about to).
std::atomic<bool> g_heap_trim_wanted{false};
std::atomic<bool> g_heap_trim_running{false};
// When the last pass ended (the running task's own).
std::optional<rt::Clock::time_point> g_last_heap_trim;

void trim_heap() { ::malloc_trim(0); }

// Passes until none is wanted, each on the blocking pool and each at least
// kHeapTrimGap after the one before; a request that comes while the task
// finishes either sees it running or starts the next run itself.
rt::Task<void> trim_heap_while_wanted() {
  do {
    while (g_heap_trim_wanted.load(std::memory_order_acquire)) {
      if (g_last_heap_trim) co_await rt::sleep_until(*g_last_heap_trim + kHeapTrimGap);
      g_heap_trim_wanted.store(false, std::memory_order_release);
      co_await engine_runtime().run_blocking(trim_heap);
      g_last_heap_trim = rt::Clock::now();
    }
    g_heap_trim_running.store(false, std::memory_order_release);
  } while (g_heap_trim_wanted.load(std::memory_order_acquire) &&
           !g_heap_trim_running.exchange(true, std::memory_order_acq_rel));
}

}  // namespace

rt::Runtime& engine_runtime() {
  static rt::Runtime* const runtime = build_engine_runtime();
  return *runtime;
}

rt::Executor engine_executor() { return engine_runtime().executor(); }

void return_freed_heap_to_system() {
  g_heap_trim_wanted.store(true, std::memory_order_release);
  if (g_heap_trim_running.exchange(true, std::memory_order_acq_rel)) return;
  rt::spawn_detached(engine_executor(), trim_heap_while_wanted());
}

}  // namespace zelpor::core
