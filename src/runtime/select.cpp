#include "runtime/select.h"

#include <random>

#include "runtime/strand.h"

namespace zelpor::rt::detail {

Executor branch_strand(const Executor& ex) { return task_strand(ex); }

std::size_t random_below(std::size_t n) noexcept {
  // xorshift64*, seeded once per thread: branch order only needs to be
  // unpredictable enough that no branch is favoured. The engine's random
  // sources (core/random.h) sit in the layer above the runtime, which may
  // not call up into them, so the runtime keeps this one small generator.
  thread_local std::uint64_t s = [] {
    std::random_device device;
    std::uint64_t seed = (std::uint64_t{device()} << 32) ^ device();
    return seed ? seed : 0x9E3779B97F4A7C15ull;
  }();
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return static_cast<std::size_t>((s * 0x2545F4914F6CDD1Dull) % n);
}

RaceCore::RaceCore(std::size_t branches, Executor s)
    : strand(std::move(s)),
      signals(new boost::asio::cancellation_signal[branches]),
      finished(branches, 0),
      errors(branches),
      outstanding(branches) {}

void RaceCore::claim(std::size_t i) {
  finished[i] = 1;
  if (winner) return;
  winner = i;
  cancel_others(i);
}

void RaceCore::branch_ended(std::size_t i, std::exception_ptr e) {
  finished[i] = 1;
  if (e) {
    errors[i] = e;
    if (!winner) {
      winner = i;
      cancel_others(i);
    }
  }
  --outstanding;
  maybe_done();
}

void RaceCore::skip(std::size_t i) {
  finished[i] = 1;
  --outstanding;
  maybe_done();
}

void RaceCore::cancel_unfinished() {
  caller_cancelled = true;
  cancel_others(std::nullopt);
}

void RaceCore::cancel_others(std::optional<std::size_t> except) {
  // Only branches still running: a finished branch's signal leads to
  // operations that no longer exist.
  for (std::size_t j = 0; j < finished.size(); ++j)
    if (j != except && !finished[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
}

void RaceCore::maybe_done() {
  if (outstanding != 0 || !waiter) return;
  auto w = std::move(waiter);
  w->complete({}, 0);
}

}  // namespace zelpor::rt::detail
