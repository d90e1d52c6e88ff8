// Channels between tasks: a one-shot channel for a single value and a
// bounded multi-producer multi-consumer queue.
//
// Both are cancel-safe: a value leaves a channel only when a receiving task
// actually takes it. A receiver that is woken and then cancelled before it
// resumes leaves the value in place and passes the wake-up on, so a recv()
// losing a select() or timeout() never swallows a value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task.h"

namespace zelpor::rt {

namespace detail {
template <class T>
struct OneshotState;
template <class T>
struct ChannelState;
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending end of a one-shot channel. Movable. Dropping it without
// sending closes the channel: the receiver's recv() then yields nullopt.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept;
  ~OneshotSender();

  // Delivers the value; false when the receiver is gone (the value is then
  // dropped) or when this sender is empty. Consumes the sender.
  bool send(T value) &&;
  // True when the receiver has been dropped.
  bool is_closed() const;

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving end of a one-shot channel. Movable. Dropping it makes later
// sends fail.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
  ~OneshotReceiver();

  // The value, once sent; nullopt when the sender was dropped without
  // sending (or the value was taken already).
  Task<std::optional<T>> recv();
  // The value if it is there now.
  std::optional<T> try_recv();

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// A bounded FIFO queue shared by its copies; any number of tasks may send
// and receive at once. Waiting senders and waiting receivers are each served
// in arrival order. close() is explicit: after it, sends fail and receivers
// drain what is left and then get nullopt.
template <class T>
class BoundedChannel {
 public:
  // capacity 0 is taken as 1.
  explicit BoundedChannel(std::size_t capacity);

  // Waits for room, then queues the value; false when the channel is (or
  // becomes) closed, the value is then dropped.
  Task<bool> send(T value);
  // Queues the value when there is room now; false when full or closed, the
  // value is then left in place.
  bool try_send(T& value);
  // The next value; nullopt when the channel is closed and drained.
  Task<std::optional<T>> recv();
  // The next value if there is one now.
  std::optional<T> try_recv();
  void close();
  bool is_closed() const;
  std::size_t size() const;
  std::size_t capacity() const noexcept;

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

}  // namespace zelpor::rt

#include "runtime/detail/channel_impl.h"
