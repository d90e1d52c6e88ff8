// The waiting machinery shared by every primitive of the runtime.
//
// A primitive keeps its state in a shared object with a std::mutex `mu` and
// one or more WaitLists. A task that has to wait puts a node holding its
// completion handler at the back of a list and suspends. A waker takes nodes
// off the list under `mu` and completes them: the handler is posted to the
// waiting task's own executor, never run on the waker's thread. A
// cancellation (asio per-operation cancellation) takes the node off the list
// under `mu` if it is still there and completes it as aborted; a node that was
// already taken by a waker is left alone, and the task then sees the
// cancellation in its own state when it resumes (cancellation_requested()).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/task.h"

namespace zelpor::rt::detail {

// What a woken waiter is told; each primitive gives the values its meaning.
using WaitOutcome = int;

struct WaitNode {
  virtual ~WaitNode() = default;
  // Posts the waiter's handler with the result. Called once, with the node
  // already off its list and no lock held by contract of the caller's choice.
  virtual void complete(boost::system::error_code ec, WaitOutcome outcome) noexcept = 0;

  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  bool queued = false;
  std::shared_ptr<WaitNode> self;  // the list's ownership while queued
};

// Intrusive FIFO list of waiters. Not locked itself: the owner's mutex
// guards it. Destroying a list with waiters completes them as aborted.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  WaitList(WaitList&& other) noexcept { swap(other); }
  WaitList& operator=(WaitList&& other) noexcept {
    WaitList old(std::move(*this));
    swap(other);
    return *this;
  }
  ~WaitList() { abort_all(); }

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }

  void push_back(std::shared_ptr<WaitNode> node) noexcept {
    WaitNode* n = node.get();
    n->self = std::move(node);
    n->queued = true;
    n->prev = tail_;
    n->next = nullptr;
    if (tail_)
      tail_->next = n;
    else
      head_ = n;
    tail_ = n;
    ++size_;
  }

  // Takes the first waiter off the list; null when empty.
  std::shared_ptr<WaitNode> pop_front() noexcept { return head_ ? unlink(head_) : nullptr; }

  // Takes this waiter off the list; null when it is not queued any more.
  std::shared_ptr<WaitNode> remove(WaitNode* n) noexcept { return n->queued ? unlink(n) : nullptr; }

  // Completes every waiter with the outcome (the caller may hold its lock:
  // completion only posts).
  void complete_all(WaitOutcome outcome) noexcept {
    while (auto n = pop_front()) n->complete({}, outcome);
  }
  void abort_all() noexcept {
    while (auto n = pop_front()) n->complete(boost::asio::error::operation_aborted, 0);
  }

  void swap(WaitList& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(size_, other.size_);
  }

 private:
  std::shared_ptr<WaitNode> unlink(WaitNode* n) noexcept {
    if (n->prev)
      n->prev->next = n->next;
    else
      head_ = n->next;
    if (n->next)
      n->next->prev = n->prev;
    else
      tail_ = n->prev;
    n->prev = n->next = nullptr;
    n->queued = false;
    --size_;
    return std::move(n->self);
  }

  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

template <class Handler>
struct HandlerNode final : WaitNode {
  explicit HandlerNode(Handler&& h) : handler(std::move(h)) {}
  void complete(boost::system::error_code ec, WaitOutcome outcome) noexcept override {
    Handler h = std::move(*handler);
    handler.reset();
    boost::asio::post(boost::asio::append(std::move(h), ec, outcome));
  }
  std::optional<Handler> handler;
};

// Installed in the waiting task's cancellation slot: takes the node off its
// list if it is still queued. Holds the primitive weakly: a primitive that is
// gone has completed its waiters already.
template <class State>
struct CancelWait {
  std::weak_ptr<State> state;
  std::shared_ptr<WaitNode> node;
  WaitList State::*list;

  void operator()(boost::asio::cancellation_type_t) const {
    auto st = state.lock();
    if (!st) return;
    std::shared_ptr<WaitNode> owned;
    {
      std::lock_guard lock(st->mu);
      owned = (st.get()->*list).remove(node.get());
    }
    if (owned) owned->complete(boost::asio::error::operation_aborted, 0);
  }
};

// Suspends the calling task on `st->*list` until a waker completes it, and
// returns the waker's outcome; a cancelled wait unwinds the task. `ready` is
// checked under `st->mu` first: when it yields an outcome the wait completes
// with it at once, without queueing.
template <class State, class Ready>
Task<WaitOutcome> wait_on(std::shared_ptr<State> st, WaitList State::*list, Ready ready) {
  auto initiate = [&](auto handler) {
    using H = std::decay_t<decltype(handler)>;
    std::unique_lock lock(st->mu);
    if (std::optional<WaitOutcome> now = ready()) {
      lock.unlock();
      boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code{}, *now));
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<HandlerNode<H>>(std::move(handler));
    if (slot.is_connected()) slot.template emplace<CancelWait<State>>(CancelWait<State>{st, node, list});
    (st.get()->*list).push_back(std::move(node));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(boost::system::error_code, WaitOutcome)>(
      initiate, boost::asio::use_awaitable);
}

}  // namespace zelpor::rt::detail
