// The proxy session lifecycle of the embedding interface: starting an
// MTProto or SOCKS5 session, stopping it, and acting on a running one.
//
// Every call holds the active-session lock for its whole run, so they never
// overlap; a start call blocks until the new listener reports its bind. The
// listener sends that report from a runtime worker without the lock, and no
// runtime worker ever blocks on the lock (taking it on a worker is a broken
// invariant): a task that needs it goes through the blocking pool
// (reset_network_routing_from_task), so a start call never waits for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/generations.h"
#include "core/session_scope.h"
#include "engine/session_api.h"
#include "mtproto/ws_pool.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/spawn.h"
#include "runtime/task.h"

namespace zelpor::engine {

inline constexpr int kStartOk = 0;
inline constexpr int kStartAddrInUse = -3;
inline constexpr int kStartPermissionDenied = -4;
inline constexpr int kStartOtherFailure = -5;

// The running proxy session.
struct ActiveSession {
  rt::JoinHandle<void> listener;
  rt::CancellationToken shutdown;
  std::shared_ptr<core::SessionScope> scope;
  std::shared_ptr<mtproto::WsPool> pool;  // MTProto sessions only
};

// Holding the active-session lock (outermost lock of the engine).
class ActiveSessionLock {
 public:
  std::optional<ActiveSession>& session() { return *session_; }

 private:
  friend ActiveSessionLock lock_active_session();
  ActiveSessionLock(std::unique_lock<std::mutex> lock, std::optional<ActiveSession>* session)
      : lock_(std::move(lock)), session_(session) {}
  std::unique_lock<std::mutex> lock_;
  std::optional<ActiveSession>* session_;
};

// Takes the active-session lock; never on a runtime worker thread.
ActiveSessionLock lock_active_session();

// The outcome of a listener that failed to start.
struct ListenerEndedBeforeReport {
  std::string listen_text;
};
struct ListenerBindError {
  std::string listen_text;
  rt::IoError error;
};
using BindFailure = std::variant<ListenerEndedBeforeReport, ListenerBindError>;

// Logs "[ERROR] " + the message, stores it as the last error and returns
// -3, -4 or -5.
int report_bind_failure(std::string_view label, const BindFailure& failure);

// The last-level network reset (routing generation, AmneziaWG session,
// route state; with a session: client sessions, balancer, telemetry,
// supervisor, pools).
void ResetNetworkSockets(std::string_view reason);

// The routing reset; the caller holds the active-session lock. False, doing
// nothing, when the snapshot is no longer current.
bool ResetNetworkRouting(ActiveSessionLock& held, const core::GenerationSnapshot& snapshot,
                         std::string_view reason);
// Takes the lock itself (never from a runtime worker).
bool reset_network_routing(const core::GenerationSnapshot& snapshot, std::string_view reason);
// For tasks on the runtime: the same, run on the blocking pool so that no
// worker waits for the lock.
rt::Task<bool> reset_network_routing_from_task(core::GenerationSnapshot snapshot, std::string reason);

// What the setters and getters ask of a running session.
// When an MTProto session runs: close its standby pools and, when
// `prewarm`, fill them again (in a task on the engine runtime).
void rebuild_standby_pools(bool prewarm);
// When an MTProto session runs: prewarm its standby pools.
void prewarm_standby_pools();

}  // namespace zelpor::engine
