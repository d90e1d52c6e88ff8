// The SOCKS5 listener: binds the local SOCKS5 port of a proxy session,
// reports the bind to the waiting start call, writes its banner, accepts
// clients into its own task set and, on shutdown, gives them 2 s to end
// before aborting the rest.
// Each client runs handle_socks5_client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/listener_socket.h"
#include "core/session_scope.h"
#include "frontend/listener.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "socks5/session.h"

namespace zelpor::socks5 {

struct Socks5ListenerInputs {
  core::BindReportSender bind_report;
  std::string listen_text;  // "{bind}:{port}"
  std::string bind;         // shown in the banner
  uint16_t port = 0;        // shown in the banner
  rt::CancellationToken shutdown;
  std::shared_ptr<core::SessionScope> scope;
  rt::Executor executor;  // the runtime the client tasks run on
  // The task run for each accepted client (by default handle_socks5_client).
  frontend::ClientTaskFactory client_task;
};

rt::Task<void> run_socks5_listener(Socks5ListenerInputs inputs);

}  // namespace zelpor::socks5
