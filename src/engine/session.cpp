#include "engine/session.h"

#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "awg/io/vpn.h"
#include "awg/profile/log_forms.h"
#include "cloudflare/domain_list.h"
#include "core/counters.h"
#include "core/listener_socket.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/state.h"
#include "core/text.h"
#include "engine/c_text.h"
#include "engine/engine_state.h"
#include "mtproto/listener.h"
#include "net/supervisor.h"
#include "runtime/channel.h"
#include "runtime/time.h"
#include "socks5/listener.h"
#include "socks5/warm_pool.h"

namespace zelpor::engine {
namespace {

using namespace std::chrono_literals;

// How long a stop or restart waits for the aborted listener to let go of
// its port. Aborting ends it at its next wait, so this is only a bound.
constexpr auto kListenerEndWait = 5s;

struct ActiveSessionSlot {
  std::mutex mutex;
  std::optional<ActiveSession> session;
};

// Outside the engine's state (engine_state.h): it holds only the running
// session, which a fresh engine stops first, and its lock is the outermost
// lock of the engine, which must stay the same lock for every caller.
ActiveSessionSlot& active_session_slot() {
  static auto* slot = new ActiveSessionSlot;
  return *slot;
}

// Runtime workers carry the name "zelpor-rt"; asking by name does not
// build the runtime just to find out.
bool on_runtime_worker_thread() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return false;
  return std::string_view(name) == "zelpor-rt";
}

// Every client session holds two descriptors, and a session lingers after
// its client leaves, so the usual soft limit of 1,024 is reached at a few
// hundred clients: the first start takes the whole hard limit, once per
// process, and says so.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::log_warn("Open file limit unknown: {}", std::strerror(errno));
    return;
  }
  const rlim_t before = limit.rlim_cur;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    // No descriptor limit may pass the kernel's own ceiling.
    std::ifstream ceiling("/proc/sys/fs/nr_open");
    unsigned long long nr_open = 0;
    target = (ceiling >> nr_open) ? static_cast<rlim_t>(nr_open) : before;
  }
  if (target <= before) {
    core::log_line("Open file limit: {} (the hard limit)", before);
    return;
  }
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    core::log_warn("Open file limit stays at {}: raising it to {} failed: {}", before, target,
                   std::strerror(errno));
    return;
  }
  core::log_line("Open file limit raised from {} to {}", before, target);
}

void prepare_engine_process() {
  OPENSSL_init_ssl(0, nullptr);
  core::install_panic_hook();
  static std::once_flag limit_raised;
  std::call_once(limit_raised, raise_open_file_limit);
}

// The error's own text: for an operating-system error the system's words
// without the code, which the message adds separately.
std::string own_error_text(const rt::IoError& error) {
  if (error.text.empty() && error.os_code != 0) {
    char buf[256];
    return strerror_r(error.os_code, buf, sizeof buf);
  }
  return error.to_string();
}

int start_code_for(rt::IoErrorKind kind) {
  switch (kind) {
    case rt::IoErrorKind::AddrInUse:
      return kStartAddrInUse;
    case rt::IoErrorKind::PermissionDenied:
      return kStartPermissionDenied;
    default:
      return kStartOtherFailure;
  }
}

// Ends the listener of a session taken out of the slot: cancel, abort, and
// wait until it has let go of its port.
void end_listener(ActiveSession& session) {
  session.shutdown.cancel();
  session.listener.abort();
  auto listener = session.listener;
  [[maybe_unused]] auto ended =
      core::engine_runtime().block_on(rt::timeout(kListenerEndWait, listener.join()));
}

// A well-formed secret replaces the stored one; anything else keeps it. A
// malformed non-empty one is reported (never its text: it is a secret).
void store_start_secret(const std::string& secret) {
  if (is_mtproto_secret(secret)) {
    core::mtproto_secret().set(secret);
  } else if (!secret.empty()) {
    core::log_warn("StartProxy: the MTProto secret is not 32 hexadecimal digits; keeping the current secret");
  }
}

// ---- Tasks ------------------------------------------------------------------

rt::Task<void> balancer_background_loop(rt::CancellationToken shutdown) {
  core::log_debug("Balancer background loop started (on-demand mode; background racing disabled)");
  co_await shutdown.cancelled();
}

rt::Task<void> close_pools_task(std::optional<rt::JoinHandle<void>> listener,
                                std::shared_ptr<mtproto::WsPool> pool) {
  if (listener) {
    [[maybe_unused]] auto outcome = co_await listener->join();
  }
  if (pool) mtproto::close_ws_pool(*pool);
}

rt::Task<void> prewarm_pools_task(std::shared_ptr<mtproto::WsPool> pool) {
  co_await mtproto::WsPool::prewarm(std::move(pool));
}

rt::Task<void> rebuild_pools_task(std::shared_ptr<mtproto::WsPool> pool,
                                  std::optional<mtproto::DcHostMap> dc_hosts, bool prewarm) {
  if (!dc_hosts) dc_hosts = core::dc_host_map().get();
  mtproto::close_ws_pool(*pool);
  if (prewarm) co_await mtproto::WsPool::prewarm(std::move(pool));
}

void spawn_on_engine(rt::Task<void> task) { rt::spawn_detached(core::engine_executor(), std::move(task)); }

// Only a SOCKS5 session has no standby pools of its own.
bool is_socks5_session(const ActiveSession& session) { return !session.pool; }

// The previous session's standby pools are closed as a stop closes them:
// their parked tunnels must not outlive the session that parked them.
void take_down_previous_session(ActiveSessionLock& held, std::string_view log_text) {
  auto previous = std::exchange(held.session(), std::nullopt);
  if (!previous) return;
  core::log_line(log_text);
  end_listener(*previous);
  spawn_on_engine(close_pools_task(previous->listener, previous->pool));
}

// SOCKS5 warm pools belong to a SOCKS5 session: an MTProto session has no
// use for them.
void start_socks5_warm_pools(const ActiveSession& session) {
  if (!is_socks5_session(session)) return;
  const std::string worker = core::custom_worker();
  if (!worker.empty()) socks5::start_warm_pools(worker, session.shutdown);
}

// ---- Starting ---------------------------------------------------------------

// Waits for the listener's one bind report; returns the start result.
int await_bind_report(std::string_view label, const std::string& listen_text,
                      rt::OneshotReceiver<core::BindReport>& report, const rt::JoinHandle<void>& listener) {
  auto received = core::engine_runtime().block_on(report.recv());
  if (!received) {
    listener.abort();
    return report_bind_failure(label, ListenerEndedBeforeReport{listen_text});
  }
  if (!received->ok()) {
    listener.abort();
    return report_bind_failure(label, ListenerBindError{listen_text, received->error()});
  }
  return kStartOk;
}

// What both starts clear first: the domain list is read again from the
// cache, and the hosts and routes learned before are forgotten.
void reset_for_start_shared(EngineState& state) {
  cf::load_domain_cache();
  state.learned_cf.clear_host_memory();
  state.learned_net.reset_route_state();
}

int start_mtproto(const std::string& bind, uint16_t port, const std::string& secret, bool verbose) {
  prepare_engine_process();
  auto held = lock_active_session();
  take_down_previous_session(held, "StartProxy: taking down previous active state before restart");
  core::bump_configuration_generation();
  core::set_verbose_logging(verbose);

  auto& state = attached_engine_state();
  reset_for_start_shared(state);
  state.forget_learned_routes();
  state.core.clear_tls_host_stats();

  store_start_secret(secret);
  state.core.clear_dc_host_map();
  auto dc_hosts = core::dc_host_map().get();

  auto& runtime = core::engine_runtime();
  rt::CancellationToken shutdown;
  auto scope = std::make_shared<core::SessionScope>(shutdown);
  auto pool = mtproto::new_ws_pool_state(shutdown, runtime.executor());
  // The listener's task and its acceptor share one loop: an accepted client
  // reaches the accept loop without a hop.
  const rt::Executor listener_loop = runtime.executor();

  const std::string listen_text = core::listen_address_text(bind, port);
  state.core.clear_last_error();
  auto [report_tx, report_rx] = rt::oneshot<core::BindReport>();
  mtproto::MtprotoListenerInputs inputs{
      .bind_report = std::move(report_tx),
      .listen_text = listen_text,
      .host = bind,
      .port = port,
      .pool = pool,
      .dc_hosts = std::move(dc_hosts),
      .shutdown = shutdown,
      .scope = scope,
      .executor = listener_loop,
      .client_task = {},
  };
  auto listener = rt::spawn(listener_loop, mtproto::run_mtproto_listener(std::move(inputs)));

  const int code = await_bind_report("MTProto", listen_text, report_rx, listener);
  if (code != kStartOk) return code;
  spawn_on_engine(balancer_background_loop(shutdown));
  held.session() = ActiveSession{std::move(listener), shutdown, std::move(scope), std::move(pool)};
  return kStartOk;
}

int start_socks5(const std::string& bind, uint16_t port, bool verbose) {
  prepare_engine_process();
  auto held = lock_active_session();
  take_down_previous_session(held, "StartSocks5Proxy: taking down previous active state before restart");
  core::bump_configuration_generation();
  core::set_verbose_logging(verbose);

  auto& state = attached_engine_state();
  reset_for_start_shared(state);
  state.core.forget_last_good_upstream_host();
  state.learned_net.reset_node_telemetry();
  state.core.clear_tls_host_stats();
  state.learned_net.supervisor.set_intent(0, 1, false);

  auto& runtime = core::engine_runtime();
  rt::CancellationToken shutdown;
  auto scope = std::make_shared<core::SessionScope>(shutdown);
  const rt::Executor listener_loop = runtime.executor();

  const std::string listen_text = core::listen_address_text(bind, port);
  state.core.clear_last_error();
  auto [report_tx, report_rx] = rt::oneshot<core::BindReport>();
  socks5::Socks5ListenerInputs inputs{
      .bind_report = std::move(report_tx),
      .listen_text = listen_text,
      .bind = bind,
      .port = port,
      .shutdown = shutdown,
      .scope = scope,
      .executor = listener_loop,
      .client_task = {},
  };
  auto listener = rt::spawn(listener_loop, socks5::run_socks5_listener(std::move(inputs)));

  const int code = await_bind_report("SOCKS5", listen_text, report_rx, listener);
  if (code != kStartOk) return code;
  held.session() = ActiveSession{std::move(listener), shutdown, std::move(scope), nullptr};
  return kStartOk;
}

// ---- Acting on a running session --------------------------------------------

// Ends what the AmneziaWG tunnel runs: the registered session, and the dial
// under way, waiting until that has let go of its sockets. A dial that has
// not ended by the end of the wait (its thread held in a send, say) is named
// in a warning: it ends at its next wait.
void end_awg_tunnel(EngineState& state) {
  state.awg.drop_tunnel();
  auto dial = state.awg.end_dial_task();
  if (dial.task.is_finished()) return;
  auto ended = core::engine_runtime().block_on(rt::timeout(kListenerEndWait, dial.task.join()));
  if (ended.ok()) return;
  core::log_warn(awg::stage_text(dial.profile_name, "stop_wait_expired", dial.endpoint,
                                 fmt::format("StopProxy: the AmneziaWG dial still runs {} after it was "
                                             "ended; it ends at its next wait",
                                             awg::duration_text(kListenerEndWait))));
}

// Nothing of the engine sends once StopProxy has returned, an AmneziaWG
// dial that outlived its caller included. The tunnel ends after the
// listener, whose end cancels every association: an acquisition that takes
// the dial lock after that starts no dial.
void stop_session() {
  auto held = lock_active_session();
  auto session = std::exchange(held.session(), std::nullopt);
  if (!session) {
    end_awg_tunnel(attached_engine_state());
    return;
  }
  core::bump_configuration_generation();
  core::log_line("StopProxy: cancelling all tasks");
  end_listener(*session);
  end_awg_tunnel(attached_engine_state());
  spawn_on_engine(close_pools_task(session->listener, session->pool));
  auto& state = attached_engine_state();
  state.core.counters.reset_session_counters();
  state.learned_cf.clear_host_memory();
  state.learned_net.reset_route_state();
  state.forget_learned_routes();
  state.core.clear_tls_host_stats();
  state.core.forget_last_good_upstream_host();
  state.learned_net.supervisor.transition(net::SupervisedRoute::None, "stop_proxy");
  core::log_line("StopProxy: stopped successfully");
}

void suspend_sessions() {
  auto held = lock_active_session();
  auto& session = held.session();
  if (!session) return;
  core::log_line("SuspendNetworkSockets: cancelling sessions without reconnect work");
  session->scope->renew();
  if (session->pool) spawn_on_engine(close_pools_task(std::nullopt, session->pool));
}

void refresh_session() {
  auto held = lock_active_session();
  auto& session = held.session();
  if (session && session->pool) spawn_on_engine(prewarm_pools_task(session->pool));
  if (session) start_socks5_warm_pools(*session);
}

}  // namespace

ActiveSessionLock lock_active_session() {
  if (on_runtime_worker_thread()) core::panic("the active-session lock was taken on a runtime worker thread");
  auto& slot = active_session_slot();
  return ActiveSessionLock(std::unique_lock(slot.mutex), &slot.session);
}

int report_bind_failure(std::string_view label, const BindFailure& failure) {
  int code = kStartOtherFailure;
  std::string message;
  if (const auto* ended = std::get_if<ListenerEndedBeforeReport>(&failure)) {
    message = fmt::format("{} listen on {} aborted before bind completed", label, ended->listen_text);
  } else {
    const auto& bind_error = std::get<ListenerBindError>(failure);
    const auto& error = bind_error.error;
    code = start_code_for(error.kind);
    const std::string detail = error.os_code != 0 ? fmt::format("os error {}", error.os_code)
                                                  : std::string(rt::io_error_kind_name(error.kind));
    message = fmt::format("{} listen on {} failed: {} ({})", label, bind_error.listen_text,
                          own_error_text(error), detail);
  }
  core::log_error(core::escape_log_text(message));
  core::last_error().set(message);
  return code;
}

void ResetNetworkSockets(std::string_view reason) {
  auto held = lock_active_session();
  auto& state = attached_engine_state();
  core::bump_routing_generation();
  state.awg.drop_tunnel();
  state.learned_net.reset_route_state();
  awg::wake_vpn_waiters();
  auto& session = held.session();
  if (!session) return;
  core::log_line(
      "ResetNetworkSockets: last-level reset reason={} (preserving addr cache, active worker, "
      "and 429 backoff)",
      reason);
  session->scope->renew();
  state.forget_learned_routes();
  state.learned_net.supervisor.transition(net::SupervisedRoute::None, "supervisor_reset");
  if (session->pool) spawn_on_engine(rebuild_pools_task(session->pool, std::nullopt, true));
  state.awg.drop_tunnel();
  socks5::drain_warm_pools();
  start_socks5_warm_pools(*session);
  state.learned_net.reset_route_state();
}

bool ResetNetworkRouting(ActiveSessionLock& held, const core::GenerationSnapshot& snapshot,
                         std::string_view reason) {
  auto& state = attached_engine_state();
  return core::engine_generations().with_write_lock([&](core::GenerationSnapshot& current) {
    if (!(current == snapshot)) return false;
    current.routing = core::saturating_increment(current.routing);
    if (held.session()) {
      core::log_line(
          "ResetNetworkRouting: rotating candidate endpoints and addr cache reason={} (keeping "
          "active data sessions intact)",
          reason);
      state.forget_learned_routes();
    }
    return true;
  });
}

bool reset_network_routing(const core::GenerationSnapshot& snapshot, std::string_view reason) {
  auto held = lock_active_session();
  return ResetNetworkRouting(held, snapshot, reason);
}

rt::Task<bool> reset_network_routing_from_task(core::GenerationSnapshot snapshot, std::string reason) {
  // The call is built before the wait: a lambda made inside the awaited
  // expression is not reliably kept alive by this compiler.
  auto reset = [snapshot, reason = std::move(reason)] { return reset_network_routing(snapshot, reason); };
  const bool ran = co_await core::engine_runtime().run_blocking(std::move(reset));
  co_return ran;
}

void rebuild_standby_pools(bool prewarm) {
  auto held = lock_active_session();
  auto& session = held.session();
  if (session && session->pool) spawn_on_engine(rebuild_pools_task(session->pool, std::nullopt, prewarm));
}

void prewarm_standby_pools() {
  auto held = lock_active_session();
  auto& session = held.session();
  if (session && session->pool) spawn_on_engine(prewarm_pools_task(session->pool));
}

}  // namespace zelpor::engine

int StartProxy(const char* bind, uint16_t port, const char* unused, const char* secret, int verbose) {
  (void)unused;
  return zelpor::engine::start_mtproto(zelpor::engine::text_argument(bind), port,
                                       zelpor::engine::text_argument(secret), verbose != 0);
}

int StartSocks5Proxy(const char* bind, uint16_t port, int verbose) {
  return zelpor::engine::start_socks5(zelpor::engine::text_argument(bind), port, verbose != 0);
}

int StopProxy(void) {
  zelpor::engine::stop_session();
  return 0;
}

void SuspendNetworkSockets(void) { zelpor::engine::suspend_sessions(); }

void RefreshActiveSession(void) { zelpor::engine::refresh_session(); }
