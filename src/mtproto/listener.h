// The MTProto listener: the task that owns the local MTProto port of one
// proxy session. It reports its bind to the waiting start call, writes the
// start banner, starts the session's background tasks, accepts clients into
// its own task set and, on shutdown, closes the port, gives the sessions 2 s
// to finish, aborts the rest and closes the standby pools.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/listener_socket.h"
#include "core/session_scope.h"
#include "mtproto/ws_pool.h"
#include "runtime/cancel.h"
#include "runtime/task.h"

namespace zelpor::mtproto {

inline constexpr std::chrono::steady_clock::duration kStatusLinePeriod = std::chrono::seconds(60);

using MtprotoClientTask = std::function<rt::Task<void>(boost::asio::ip::tcp::socket, std::shared_ptr<WsPool>,
                                                       rt::CancellationToken, rt::TaskSetSpawner)>;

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

// Every status period, " {short status}" on standard error until shutdown;
// nothing at start-up. Late ticks are delivered one after another.
rt::Task<void> report_status_loop(rt::CancellationToken shutdown,
                                  std::chrono::steady_clock::duration period = kStatusLinePeriod);

}  // namespace zelpor::mtproto
