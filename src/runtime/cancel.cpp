#include "runtime/cancel.h"

#include <atomic>
#include <mutex>

#include <boost/asio/post.hpp>

#include "runtime/detail/wait_queue.h"

namespace zelpor::rt {
namespace detail {

// One token. Children are linked into their parent's list under the
// parent's lock; a child holds its parent alive, and unlinks itself before it
// is destroyed (TokenDeleter), so a cancelling parent only ever sees live
// children.
struct TokenState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  std::shared_ptr<TokenState> parent;
  TokenState* first_child = nullptr;   // guarded by mu
  TokenState* prev_sibling = nullptr;  // guarded by parent->mu
  TokenState* next_sibling = nullptr;  // guarded by parent->mu
};

namespace {

struct TokenDeleter {
  void operator()(TokenState* s) const noexcept {
    if (s->parent) {
      std::lock_guard lock(s->parent->mu);
      if (s->prev_sibling)
        s->prev_sibling->next_sibling = s->next_sibling;
      else if (s->parent->first_child == s)
        s->parent->first_child = s->next_sibling;
      if (s->next_sibling) s->next_sibling->prev_sibling = s->prev_sibling;
    }
    delete s;
  }
};

void cancel_tree(TokenState& s) noexcept {
  std::lock_guard lock(s.mu);
  if (s.cancelled.exchange(true)) return;
  s.waiters.complete_all(0);
  // Lock order is always parent before child.
  for (TokenState* child = s.first_child; child != nullptr; child = child->next_sibling) cancel_tree(*child);
}

// A wake registered with on_cancel: posted to its executor by the
// cancellation; dropped unrun when its list goes without cancelling.
struct WakeNode final : WaitNode {
  WakeNode(Executor e, std::function<void()> w) : ex(std::move(e)), wake(std::move(w)) {}
  void complete(boost::system::error_code ec, WaitOutcome) noexcept override {
    if (!ec) boost::asio::post(ex, std::move(wake));
    wake = nullptr;
  }
  Executor ex;
  std::function<void()> wake;
};

Task<void> wait_cancelled(std::shared_ptr<TokenState> state) {
  if (state->cancelled.load()) co_return;
  auto ready = [&]() -> std::optional<WaitOutcome> {
    if (state->cancelled.load()) return 0;
    return std::nullopt;
  };
  co_await wait_on(state, &TokenState::waiters, ready);
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken()
    : state_(std::shared_ptr<detail::TokenState>(new detail::TokenState, detail::TokenDeleter{})) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

CancellationToken CancellationToken::child_token() const {
  std::shared_ptr<detail::TokenState> child(new detail::TokenState, detail::TokenDeleter{});
  child->parent = state_;
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.load()) {
    child->cancelled.store(true);
  } else {
    child->next_sibling = state_->first_child;
    if (state_->first_child) state_->first_child->prev_sibling = child.get();
    state_->first_child = child.get();
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { detail::cancel_tree(*state_); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

Task<void> CancellationToken::cancelled() const { return detail::wait_cancelled(state_); }

CancelRegistration CancellationToken::on_cancel(Executor ex, std::function<void()> wake) const {
  auto node = std::make_shared<detail::WakeNode>(std::move(ex), std::move(wake));
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      state_->waiters.push_back(node);
      return CancelRegistration(state_, std::move(node));
    }
  }
  node->complete({}, 0);
  return {};
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

void CancelRegistration::reset() noexcept {
  if (!node_) return;
  if (auto state = state_.lock()) {
    std::shared_ptr<detail::WaitNode> owned;
    {
      std::lock_guard lock(state->mu);
      owned = state->waiters.remove(node_.get());
    }
  }
  node_.reset();
  state_.reset();
}

}  // namespace zelpor::rt
