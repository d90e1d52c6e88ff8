// The native VPN switch of the embedding interface. This engine has no
// native layer-3 VPN: the task that StartVpn starts reports the refusal at
// once and ends. The calls still keep the switch's state, lines and codes,
// which the VPN status document reports. Neither call touches the proxy
// session, and StopProxy leaves the VPN task alone.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "engine/c_api.h"
#include "engine/engine_state.h"
#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/task.h"

namespace zelpor::engine {
namespace {

constexpr int kVpnStarted = 0;
constexpr int kVpnTaskHeld = -1;
constexpr std::string_view kNativeVpnUnavailable = "Native VPN requires Unix/Android platform";

struct VpnTask {
  uint64_t id = 0;  // tells this task from a later one in the slot
  rt::JoinHandle<void> handle;
  rt::CancellationToken cancel;
};

// The slot of the VPN task, under a mutex of its own that no code holds
// together with the active-session lock or the engine lock.
struct VpnSessionSlot {
  std::mutex mutex;
  std::optional<VpnTask> task;
  uint64_t last_id = 0;
};

// Outside the engine's state (engine_state.h): it holds only the running
// task, which a fresh engine stops first.
VpnSessionSlot& vpn_session() {
  static auto* slot = new VpnSessionSlot;  // never destroyed
  return *slot;
}

// Takes the task out of the slot when the slot still holds this very task.
void release_vpn_slot(uint64_t id) {
  auto& slot = vpn_session();
  std::optional<VpnTask> own;
  std::lock_guard lock(slot.mutex);
  if (slot.task && slot.task->id == id) own = std::exchange(slot.task, std::nullopt);
}

rt::Task<void> run_native_vpn(int tunnel_fd, rt::CancellationToken cancel, uint64_t id) {
  (void)tunnel_fd;
  // Stopped before it ran: there is nothing to report.
  if (cancel.is_cancelled()) co_return;
  core::vpn_flags().running.store(false, std::memory_order_relaxed);
  core::log_error("VPN fatal error: {}", kNativeVpnUnavailable);
  core::vpn_last_error().set(std::string(kNativeVpnUnavailable));
  release_vpn_slot(id);
}

rt::Task<void> await_vpn_shutdown(rt::JoinHandle<void> task) {
  [[maybe_unused]] auto ended = co_await task.join();
  core::log_line("StopVpn: native L3 VPN background handle terminated");
}

int start_vpn(int tunnel_fd, bool verbose) {
  auto& slot = vpn_session();
  std::lock_guard lock(slot.mutex);
  if (slot.task) return kVpnTaskHeld;
  core::set_verbose_logging(verbose);
  // Built on first use, with the TLS client's defaults and the panic hook.
  auto& runtime = core::engine_runtime();
  rt::CancellationToken cancel;
  auto& state = attached_engine_state();
  state.awg.reset_breaker();
  state.core.clear_vpn_last_error();
  core::vpn_flags().running.store(true, std::memory_order_relaxed);
  const uint64_t id = ++slot.last_id;
  auto handle = rt::spawn(runtime.executor(), run_native_vpn(tunnel_fd, cancel, id));
  slot.task = VpnTask{id, std::move(handle), std::move(cancel)};
  core::log_line("StartVpn: native L3 VPN started with tun_fd={}", tunnel_fd);
  return kVpnStarted;
}

void stop_vpn() {
  auto& flags = core::vpn_flags();
  flags.running.store(false, std::memory_order_relaxed);
  flags.established.store(false, std::memory_order_relaxed);
  auto& slot = vpn_session();
  std::lock_guard lock(slot.mutex);
  auto task = std::exchange(slot.task, std::nullopt);
  if (!task) return;
  core::log_line("StopVpn: stopping native L3 VPN");
  task->cancel.cancel();
  task->handle.abort();
  rt::spawn_detached(core::engine_executor(), await_vpn_shutdown(task->handle));
  core::log_line("StopVpn: native L3 VPN completely stopped");
}

}  // namespace
}  // namespace zelpor::engine

int StartVpn(int tunnel_fd, int verbose) { return zelpor::engine::start_vpn(tunnel_fd, verbose != 0); }

int StopVpn(void) {
  zelpor::engine::stop_vpn();
  return 0;
}
