/*
 * Tells strands from bare io_context executors, wraps an executor in a strand or takes the strand
 * off again. An Executor hides its concrete type, so each function probes it with target() for the
 * forms that task_strand can produce.
 */
#include "runtime/strand.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelpor::rt {
namespace {

namespace asio = boost::asio;

using PlainExecutor = asio::io_context::executor_type;
// The same executor as asio hands it to work it keeps tracked.
using TrackedExecutor = asio::io_context::basic_executor_type<std::allocator<void>, 4>;

}  // namespace

bool is_strand(const Executor& ex) noexcept {
  return ex.target<asio::strand<PlainExecutor>>() != nullptr ||
         ex.target<asio::strand<TrackedExecutor>>() != nullptr ||
         ex.target<asio::strand<Executor>>() != nullptr;
}

Executor task_strand(const Executor& ex) {
  if (is_strand(ex)) return ex;
  // Wrapping the concrete type found here, not the type-erased Executor, keeps the strand small
  // enough for inline storage. Other executor types fall through to the last line.
  if (const auto* plain = ex.target<PlainExecutor>()) return asio::make_strand(*plain);
  if (const auto* tracked = ex.target<TrackedExecutor>()) return asio::make_strand(*tracked);
  return asio::make_strand(ex);
}

Executor without_strand(const Executor& ex) {
  if (const auto* s = ex.target<asio::strand<PlainExecutor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<TrackedExecutor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<Executor>>()) return s->get_inner_executor();
  return ex;
}

bool same_context(const Executor& a, const Executor& b) noexcept {
  // Compares context addresses, so two different strands of one io_context count as the same.
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace zelpor::rt
