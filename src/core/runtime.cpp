#include "core/runtime.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <exception>
#include <new>

#include "core/log.h"
#include "core/panic.h"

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

}  // namespace

rt::Runtime& engine_runtime() {
  static rt::Runtime* const runtime = build_engine_runtime();
  return *runtime;
}

rt::Executor engine_executor() { return engine_runtime().executor(); }

}  // namespace zelpor::core
