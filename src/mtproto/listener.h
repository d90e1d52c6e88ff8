// The MTProto listener: the task that owns the local MTProto port of one
// proxy session. It reports its bind to the waiting start call, writes the
// start banner, starts the session's background tasks, accepts clients into
// its own task set and, on shutdown, closes the port, gives the sessions 2 s
// to finish, aborts the rest and closes the standby pools.
//
// The accept wait and its error pacing are shared with the SOCKS5 listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/listener_socket.h"
#include "core/session_scope.h"
#include "mtproto/ws_pool.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace zelpor::mtproto {

using namespace std::chrono_literals;

inline constexpr std::chrono::steady_clock::duration kDrainGraceTime = 2s;
inline constexpr std::chrono::steady_clock::duration kStatusLinePeriod = 60s;
// 28 x U+2501 (box drawings heavy horizontal).
inline constexpr std::string_view kBannerSeparator =
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81";

// After a failed accept the loop pauses this long before accepting again,
// so an error that repeats at once (descriptors exhausted) cannot spin.
inline constexpr std::chrono::steady_clock::duration kAcceptErrorPause = 100ms;
inline constexpr std::chrono::steady_clock::duration kAcceptWarnInterval = 1s;

using MtprotoClientTask = std::function<rt::Task<void>(
    boost::asio::ip::tcp::socket, std::shared_ptr<WsPool>, rt::CancellationToken)>;

struct MtprotoListenerInputs {
  core::BindReportSender bind_report;
  std::string listen_text;  // "{host}:{port}", passed to bind_listener_socket
  std::string host;         // shown in the banner
  uint16_t port = 0;        // shown in the banner
  std::shared_ptr<WsPool> pool;
  DcHostMap dc_hosts;
  rt::CancellationToken shutdown;
  std::shared_ptr<core::SessionScope> scope;
  rt::Executor executor;  // the runtime the sessions and background tasks run on
  // The task run for each accepted client.
  MtprotoClientTask client_task;
  std::chrono::steady_clock::duration status_period = kStatusLinePeriod;
};

// The listener task body.
rt::Task<void> run_mtproto_listener(MtprotoListenerInputs inputs);

// ---- Shared with the SOCKS5 listener --------------------------------------

struct ListenerShutdown {};
struct ListenerAccepted {
  boost::asio::ip::tcp::socket client;
};
struct ListenerAcceptError {
  rt::IoError error;
};
using ListenerEvent = std::variant<ListenerShutdown, ListenerAccepted, ListenerAcceptError>;

// Waits for the shutdown token or the next accept, whichever comes first
// (branches polled in random order). Finished client tasks leave the task
// set by themselves, so no branch is needed to reap them.
rt::Task<ListenerEvent> select_listener_event(const rt::CancellationToken& shutdown,
                                              boost::asio::ip::tcp::acceptor& acceptor);

// Waits for the sessions to end until the deadline: true when drained.
rt::Task<bool> drain_sessions(rt::TaskSet& sessions, std::chrono::steady_clock::time_point deadline);

// Shutdown of a listener's session set: drain for the grace time; when
// sessions remain, log `warning`, abort them all and wait until they ended.
rt::Task<void> drain_then_abort(rt::TaskSet& sessions, std::string_view warning);

// Pacing after failed accepts: a warning at most once per second and a
// pause of about 100 ms (cut short by the shutdown token).
class AcceptErrorPacer {
 public:
  explicit AcceptErrorPacer(std::string label) : label_(std::move(label)) {}
  rt::Task<void> after_error(const rt::IoError& error, const rt::CancellationToken& shutdown);

 private:
  std::string label_;
  std::chrono::steady_clock::time_point last_warning_{};
  bool warned_ = false;
};

// Writes the three banner lines: separator, title, "  Address: {}:{}".
void write_start_banner(std::string_view title, std::string_view host, uint16_t port);

// Every status period, " {short status}" on standard error until shutdown;
// nothing at start-up. Late ticks are delivered one after another.
rt::Task<void> report_status_loop(rt::CancellationToken shutdown,
                                  std::chrono::steady_clock::duration period = kStatusLinePeriod);

// Closes an uplink that is no longer wanted: its graceful close, then the
// release of this holder's reference. Spawned detached; the spawner carries
// on at once and nothing is logged or reported. `Uplink` is an owning or
// shared pointer to a stream with a `ws_close_gracefully` overload.
template <class Uplink>
rt::Task<void> ws_close_task(Uplink uplink) {
  using Outcome = typename decltype(ws_close_gracefully(*uplink))::value_type;
  if constexpr (std::is_void_v<Outcome>) {
    co_await ws_close_gracefully(*uplink);
  } else {
    [[maybe_unused]] Outcome outcome = co_await ws_close_gracefully(*uplink);
  }
}

template <class Uplink>
void spawn_ws_close_task(const rt::Executor& executor, Uplink uplink) {
  rt::spawn_detached(executor, ws_close_task(std::move(uplink)));
}

}  // namespace zelpor::mtproto
