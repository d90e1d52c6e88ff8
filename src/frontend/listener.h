// What the MTProto and the SOCKS5 listeners share: the accept loop with its
// wait for the shutdown or the next client and its pacing after failed
// accepts, the start banner, the drain of the session set at shutdown, and
// the one-shot task that closes an uplink nobody wants any more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "core/session_scope.h"
#include "runtime/cancel.h"
#include "runtime/io_error.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "ws/ws_stream.h"

namespace zelpor::frontend {

using namespace std::chrono_literals;

inline constexpr std::chrono::steady_clock::duration kDrainGraceTime = 2s;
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

struct ListenerShutdown {};
struct ListenerAccepted {
  boost::asio::ip::tcp::socket client;
};
struct ListenerAcceptError {
  rt::IoError error;
};
using ListenerEvent = std::variant<ListenerShutdown, ListenerAccepted, ListenerAcceptError>;

// Waits for the shutdown token or the next accept, whichever comes first
// (branches polled in random order); the accepted socket belongs to
// `loop`. Finished client tasks leave the task set by themselves, so no
// branch is needed to reap them.
rt::Task<ListenerEvent> select_listener_event(const rt::CancellationToken& shutdown,
                                              boost::asio::ip::tcp::acceptor& acceptor,
                                              const rt::Executor& loop);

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

// Where an accepted client's session starts: the loop that seats the fewest
// sessions, or the listener's own loop for a session that moves on (and
// takes its seat) by itself once it knows where its relay will run.
enum class SessionLoop { LeastSeated, Listener };

// The task of one accepted client, given its socket, its token (a child of
// the session scope's token current at the accept) and its seat on the loop
// it starts on (empty under SessionLoop::Listener). A session whose relay
// runs on another loop moves its seat there.
using ClientTaskFactory =
    std::function<rt::Task<void>(boost::asio::ip::tcp::socket, rt::CancellationToken, rt::LoopSeat)>;

// Accepts clients into `sessions` until the shutdown token is cancelled,
// each session starting on the loop `start` names. `label` names the front
// end in the accept warnings.
rt::Task<void> accept_clients(boost::asio::ip::tcp::acceptor& acceptor, const rt::CancellationToken& shutdown,
                              const core::SessionScope& scope, rt::TaskSet& sessions, std::string label,
                              const ClientTaskFactory& client_task,
                              SessionLoop start = SessionLoop::LeastSeated);

// Waits for the sessions to end until the deadline: true when drained.
rt::Task<bool> drain_sessions(rt::TaskSet& sessions, std::chrono::steady_clock::time_point deadline);

// Shutdown of a listener's session set: drain for the grace time; when
// sessions remain, log `warning`, abort them all and wait until they ended.
rt::Task<void> drain_then_abort(rt::TaskSet& sessions, std::string_view warning);

// Writes the three banner lines: separator, title, "  Address: {}:{}".
void write_start_banner(std::string_view title, std::string_view host, uint16_t port);

// Closes an uplink that is no longer wanted: its graceful close, then the
// release of this holder's reference. Spawned detached; the spawner carries
// on at once and nothing is logged or reported.
rt::Task<void> ws_close_task(ws::WsStreamPtr uplink);
void spawn_ws_close_task(const rt::Executor& executor, ws::WsStreamPtr uplink);

}  // namespace zelpor::frontend
