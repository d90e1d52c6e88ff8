#include "runtime/task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zelpor::rt {

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

Task<void> after_queued_work() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

void throw_cancelled() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

bool cancel_requested(const boost::asio::cancellation_state& state) noexcept {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace zelpor::rt

namespace zelpor::rt::detail {

void die_with(std::exception_ptr e) noexcept {
  // Rethrowing out of a noexcept function calls std::terminate with the
  // exception current, so the panic hook can name it.
  std::rethrow_exception(e);
}

}  // namespace zelpor::rt::detail
