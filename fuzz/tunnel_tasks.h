// Runs a tunnel task to its end on the fuzzer's own thread, on one loop
// made once per process. The tasks here read in-memory transports and never
// wait, so the loop runs dry as soon as the task is done; a buffer the
// task's thread lends it then goes back to the same thread's spares and
// is lent again to the next input, as on the engine's own loops.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_check.h"
#include "runtime/task.h"

namespace zelpor::fuzz {

inline boost::asio::io_context& tunnel_loop() {
  static boost::asio::io_context loop;
  return loop;
}

template <class T>
rt::Task<void> keep_result(rt::Task<T> task, std::optional<T>& result) {
  result.emplace(co_await std::move(task));
}

template <class T>
T run_tunnel_task(rt::Task<T> task) {
  auto& loop = tunnel_loop();
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, keep_result(std::move(task), result),
                        [&](std::exception_ptr e) { failure = e; });
  loop.restart();
  loop.run();
  if (failure) std::rethrow_exception(failure);
  check(result.has_value(), "a tunnel task over bytes in memory ends without waiting");
  return std::move(*result);
}

}  // namespace zelpor::fuzz
