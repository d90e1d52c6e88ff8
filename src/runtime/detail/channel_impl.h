// Template definitions of channel.h.
#pragma once

#include <algorithm>
#include <deque>
#include <mutex>

#include "runtime/detail/wait_queue.h"

namespace zelpor::rt::detail {

// The state both ends share. mu guards every field, and value can be set only by the one send.
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  WaitList waiters;
};

// Takes the state by shared_ptr so that the coroutine's frame keeps it alive whatever happens to
// the receiver object.
template <class T>
Task<std::optional<T>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  if (!st) co_return std::nullopt;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      // The value is tested before sender_done because a send sets both; the other order would
      // lose it. Taking it leaves nullopt behind, so a second recv ends at the next line.
      if (st->value) co_return std::exchange(st->value, std::nullopt);
      if (st->sender_done) co_return std::nullopt;
    }
    // Repeats the test made above, so that a send or a drop that lands after the lock was released
    // does not leave this task waiting.
    auto ready = [&]() -> std::optional<WaitOutcome> {
      if (st->value || st->sender_done) return 0;
      return std::nullopt;
    };
    co_await wait_on(st, &OneshotState<T>::waiters, ready);
    // Woken but cancelled before resuming: the value stays for a later recv.
    if (cancel_requested(co_await boost::asio::this_coro::cancellation_state)) throw_cancelled();
  }
}

// The state shared by all copies of a channel. Adding a value wakes one receiver and removing one
// wakes one sender, so each wake-up stands for one value or one free slot.
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity = 1;
  bool closed = false;
  WaitList receivers;
  WaitList senders;

  // Each call is made under mu.
  void wake_one(WaitList& list) {
    if (auto n = list.pop_front()) n->complete({}, 0);
  }
  bool has_room() const { return queue.size() < capacity; }
  void push(T&& value) {
    // Does not check for room or closure itself; callers do so under the same lock.
    queue.push_back(std::move(value));
    wake_one(receivers);
  }
  std::optional<T> pop() {
    if (queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(queue.front()));
    queue.pop_front();
    wake_one(senders);
    return value;
  }
};

// Keeps the value in the coroutine's frame until there is room. A wake-up is only a hint: another
// sender may take the slot before this one gets the lock, so the loop tests again and may wait
// again.
template <class T>
Task<bool> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->closed) co_return false;
      if (st->has_room()) {
        st->push(std::move(value));
        co_return true;
      }
    }
    auto ready = [&]() -> std::optional<WaitOutcome> {
      if (st->closed || st->has_room()) return 0;
      return std::nullopt;
    };
    co_await wait_on(st, &ChannelState<T>::senders, ready);
    if (cancel_requested(co_await boost::asio::this_coro::cancellation_state)) {
      // The room this wake-up announced goes to the next waiting sender.
      std::lock_guard lock(st->mu);
      // Without this, the one wake-up for a freed slot would be lost with the cancelled task, and
      // other senders could sleep beside free room. A closed channel needs none, as close() wakes
      // every waiting sender.
      if (!st->closed && st->has_room()) st->wake_one(st->senders);
      throw_cancelled();
    }
  }
}

// Receives in a loop for the same reason as channel_send: a try_recv or another receiver may take
// the value between the wake-up and the lock.
template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      // Popping comes before the closed test, which is what lets receivers drain a closed channel.
      if (auto value = st->pop()) co_return value;
      if (st->closed) co_return std::nullopt;
    }
    auto ready = [&]() -> std::optional<WaitOutcome> {
      if (st->closed || !st->queue.empty()) return 0;
      return std::nullopt;
    };
    co_await wait_on(st, &ChannelState<T>::receivers, ready);
    if (cancel_requested(co_await boost::asio::this_coro::cancellation_state)) {
      // Woken for a value but cancelled before taking it: the value stays
      // queued and the wake-up goes to the next waiting receiver.
      std::lock_guard lock(st->mu);
      if (!st->queue.empty()) st->wake_one(st->receivers);
      throw_cancelled();
    }
  }
}

}  // namespace zelpor::rt::detail

namespace zelpor::rt {

// Oneshot

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
  // Releasing first closes the channel this sender held, so its receiver gets nullopt instead of
  // waiting on; the self-check keeps an assignment to itself from closing it.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
  release();
}

template <class T>
void OneshotSender<T>::release() {
  // Emptying state_ makes a second release do nothing. st is declared before the lock, so the
  // mutex is unlocked before the last reference can destroy it.
  auto st = std::move(state_);
  if (!st) return;
  std::lock_guard lock(st->mu);
  if (!st->sender_done) {
    st->sender_done = true;
    st->waiters.complete_all(0);
  }
}

template <class T>
bool OneshotSender<T>::send(T value) && {
  // The sender is empty from here on, so its destructor has nothing left to release.
  auto st = std::move(state_);
  if (!st) return false;
  std::lock_guard lock(st->mu);
  st->sender_done = true;
  if (st->receiver_gone) return false;
  st->value.emplace(std::move(value));
  st->waiters.complete_all(0);
  return true;
}

template <class T>
bool OneshotSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  release();
}

template <class T>
void OneshotReceiver<T>::release() {
  auto st = std::move(state_);
  if (!st) return;
  std::optional<T> dropped;  // destroyed after the lock is released
  std::lock_guard lock(st->mu);
  st->receiver_gone = true;
  // A moved-from optional still holds an object, so the reset below is needed to leave it empty.
  dropped = std::move(st->value);
  st->value.reset();
}

template <class T>
Task<std::optional<T>> OneshotReceiver<T>::recv() {
  return detail::oneshot_recv(state_);
}

template <class T>
std::optional<T> OneshotReceiver<T>::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->value, std::nullopt);
}

// BoundedChannel

template <class T>
BoundedChannel<T>::BoundedChannel(std::size_t capacity)
    : state_(std::make_shared<detail::ChannelState<T>>()) {
  // With a capacity of 0 has_room() would never be true, and each send would wait until the
  // channel closed.
  state_->capacity = std::max<std::size_t>(capacity, 1);
}

template <class T>
Task<bool> BoundedChannel<T>::send(T value) {
  return detail::channel_send(state_, std::move(value));
}

template <class T>
bool BoundedChannel<T>::try_send(T& value) {
  std::lock_guard lock(state_->mu);
  if (state_->closed || !state_->has_room()) return false;
  // The move happens only past the checks, which is why a refused value stays with the caller.
  state_->push(std::move(value));
  return true;
}

template <class T>
Task<std::optional<T>> BoundedChannel<T>::recv() {
  return detail::channel_recv(state_);
}

template <class T>
std::optional<T> BoundedChannel<T>::try_recv() {
  std::lock_guard lock(state_->mu);
  return state_->pop();
}

template <class T>
void BoundedChannel<T>::close() {
  std::lock_guard lock(state_->mu);
  // Set before the wake-ups, under the same lock, so each woken task finds the channel closed. All
  // are woken, not one, since no later push or pop need come to wake the rest. Queued values stay
  // for the receivers.
  state_->closed = true;
  state_->receivers.complete_all(0);
  state_->senders.complete_all(0);
}

template <class T>
bool BoundedChannel<T>::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

template <class T>
std::size_t BoundedChannel<T>::size() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

template <class T>
std::size_t BoundedChannel<T>::capacity() const noexcept {
  // Read without the lock because capacity does not change after the constructor.
  return state_->capacity;
}

}  // namespace zelpor::rt
