/*
 * Runs a fixed set of event loops, one thread each, and a separate pool of threads for blocking
 * jobs. Thread-locals tell code which runtime and loop it is on; free functions such as
 * current_loop_or read them and return the caller's fallback when off a worker. New work goes to a
 * loop by turns or by the fewest seats, and a LoopSeat holds its place in a loop's counter until
 * it leaves. On shutdown the loops are stopped before the pool is taken down.
 */
#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <latch>
#include <utility>

namespace zelpor::rt {
namespace {

constexpr unsigned kMinWorkers = 4;
constexpr unsigned kMaxWorkers = 8;
// Linux thread names hold 15 bytes and the terminator.
constexpr std::size_t kThreadNameMax = 15;

// Set and cleared as a pair on each worker: executor() dereferences the loop pointer after testing
// just the runtime pointer.
thread_local Runtime* t_current_runtime = nullptr;
thread_local boost::asio::io_context* t_current_loop = nullptr;

}  // namespace

void name_current_thread(const std::string& name) noexcept {
  // A longer name would make pthread_setname_np fail and leave the old name in place.
  std::string cut = name.substr(0, kThreadNameMax);
  pthread_setname_np(pthread_self(), cut.c_str());
}

unsigned clamp_worker_count(std::optional<unsigned> detected) noexcept {
  // No count gives 4; 2 gives 4, 6 stays 6 and 64 gives 8.
  if (!detected) return kMinWorkers;
  return std::clamp(*detected, kMinWorkers, kMaxWorkers);
}

std::optional<unsigned> detect_processor_count() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which can be fewer than the machine has.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

LoopSeat::LoopSeat(std::atomic<unsigned>& count) noexcept : count_(&count) {
  count.fetch_add(1, std::memory_order_relaxed);
}

LoopSeat& LoopSeat::operator=(LoopSeat&& other) noexcept {
  if (this != &other) {
    leave();
    count_ = std::exchange(other.count_, nullptr);
  }
  return *this;
}

void LoopSeat::leave() noexcept {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  count_ = nullptr;
}

Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      blocking_(std::make_unique<detail::BlockingPool>(std::max(1u, options_.max_blocking_threads),
                                                       options_.blocking_thread_name)) {
  // Must come before the two steps below, which take their sizes from it; at least one loop also
  // keeps the modulo in next_loop from dividing by zero.
  options_.workers = std::max(1u, options_.workers);
  seat_counts_ = std::make_unique<SeatCounts[]>(options_.workers);
  start_workers();
}

Runtime::~Runtime() {
  stop_loops();
  blocking_.reset();
}

void Runtime::stop_loops() noexcept {
  // All loops are told to stop before the first join, so they wind down side by side.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_)
    if (loop->thread.joinable() && loop->thread.get_id() != std::this_thread::get_id()) loop->thread.join();
}

void Runtime::start_workers() {
  // Returns once every worker is running under its name.
  std::latch started(options_.workers);
  loops_.reserve(options_.workers);
  // Every loop exists before the first thread starts: handlers may index loops_ without a lock, so
  // it must not grow under them.
  for (unsigned i = 0; i < options_.workers; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& loop : loops_)
    loop->thread = std::thread([this, &started, io = &loop->io] {
      name_current_thread(options_.thread_name);
      t_current_runtime = this;
      t_current_loop = io;
      started.count_down();
      // Handlers do not throw: tasks end through their completion handlers,
      // and a task ended by a stray exception is reported there.
      io->run();
      t_current_loop = nullptr;
      t_current_runtime = nullptr;
    });
  started.wait();
}

Executor Runtime::executor() noexcept {
  if (t_current_runtime == this) return t_current_loop->get_executor();
  return next_loop();
}

Executor Runtime::next_loop() noexcept {
  const unsigned turn = next_loop_.fetch_add(1, std::memory_order_relaxed);
  return loops_[turn % loops_.size()]->io.get_executor();
}

std::size_t Runtime::least_seated_index(SeatKind kind) noexcept {
  // Compared first by `first`, then by `second`.
  const auto rank = [&](std::size_t i) {
    const unsigned sessions = seat_counts_[i].sessions.load(std::memory_order_relaxed);
    const unsigned reserved = seat_counts_[i].reserved.load(std::memory_order_relaxed);
    // A session goes where sessions are fewest, a reservation where the sum is. With 2 sessions
    // and 0 reserved on loop A, 1 and 3 on B, a session compares (2,0) with (1,3) and takes B; a
    // reservation compares (2,2) with (4,1) and takes A.
    return kind == SeatKind::Session ? std::pair{sessions, reserved}
                                     : std::pair{sessions + reserved, sessions};
  };
  const std::size_t count = loops_.size();
  // The start moves on with each call and only a strictly lower rank replaces it, so ties are
  // spread over the loops.
  const std::size_t first = next_loop_.fetch_add(1, std::memory_order_relaxed) % count;
  std::size_t best = first;
  auto best_rank = rank(first);
  for (std::size_t step = 1; step < count; ++step) {
    const std::size_t i = (first + step) % count;
    if (const auto r = rank(i); r < best_rank) {
      best_rank = r;
      best = i;
    }
  }
  return best;
}

Executor Runtime::least_seated_loop(SeatKind kind) noexcept {
  return loops_[least_seated_index(kind)]->io.get_executor();
}

std::optional<std::size_t> Runtime::loop_index(const Executor& loop) const noexcept {
  // Compares contexts, not executors, so a strand on a loop still resolves to that loop.
  const auto& context = boost::asio::query(loop, boost::asio::execution::context);
  for (std::size_t i = 0; i < loops_.size(); ++i)
    if (&loops_[i]->io == &context) return i;
  return std::nullopt;
}

LoopSeat Runtime::seat_on(const Executor& loop, SeatKind kind) noexcept {
  const auto i = loop_index(loop);
  if (!i) return {};
  auto& counts = seat_counts_[*i];
  return LoopSeat(kind == SeatKind::Session ? counts.sessions : counts.reserved);
}

unsigned Runtime::sessions_on(const Executor& loop) const noexcept {
  const auto i = loop_index(loop);
  return i ? seat_counts_[*i].sessions.load(std::memory_order_relaxed) : 0;
}

std::vector<LoopSeats> Runtime::seats() const {
  std::vector<LoopSeats> seats;
  for (std::size_t i = 0; i < loops_.size(); ++i)
    seats.push_back({seat_counts_[i].sessions.load(std::memory_order_relaxed),
                     seat_counts_[i].reserved.load(std::memory_order_relaxed)});
  return seats;
}

unsigned Runtime::workers() const noexcept { return options_.workers; }

bool Runtime::on_worker_thread() const noexcept { return t_current_runtime == this; }

Runtime* Runtime::current() noexcept { return t_current_runtime; }

Executor current_loop_or(const Executor& fallback) {
  if (Runtime* runtime = Runtime::current()) return runtime->executor();
  return fallback;
}

Executor next_session_loop(const Executor& fallback) {
  if (Runtime* runtime = Runtime::current()) return runtime->least_seated_loop(SeatKind::Session);
  return fallback;
}

namespace {

SessionPlace seat_of_kind(const Executor& fallback, SeatKind kind) {
  Runtime* runtime = Runtime::current();
  if (!runtime) return {fallback, {}};
  Executor loop = runtime->least_seated_loop(kind);
  LoopSeat seat = runtime->seat_on(loop, kind);
  return {std::move(loop), std::move(seat)};
}

}  // namespace

unsigned sessions_seated_on(const Executor& loop) {
  if (Runtime* runtime = Runtime::current()) return runtime->sessions_on(loop);
  return 0;
}

SessionPlace seat_new_session(const Executor& fallback) { return seat_of_kind(fallback, SeatKind::Session); }

LoopSeat seat_session_on(const Executor& loop) {
  if (Runtime* runtime = Runtime::current()) return runtime->seat_on(loop, SeatKind::Session);
  return {};
}

SessionPlace reserve_session_seat(const Executor& fallback) {
  return seat_of_kind(fallback, SeatKind::Reserved);
}

namespace detail {

BlockingPool::BlockingPool(unsigned max_threads, std::string thread_name,
                           std::chrono::milliseconds idle_limit)
    : max_threads_(max_threads), thread_name_(std::move(thread_name)), idle_limit_(idle_limit) {}

BlockingPool::~BlockingPool() {
  // Declared outside the locked block so that jobs left unrun are destroyed after mu_ is released.
  std::deque<std::unique_ptr<Job>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
    // The threads are detached, so this count stands in for a join; a job already running is
    // waited for.
    exit_cv_.wait(lock, [&] { return threads_ == 0; });
  }
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  // A notified thread stays in idle_ until it wakes. With one idle, a first job starts no thread;
  // a second one before the wake makes the queue 2 and starts one.
  if (idle_ > 0) work_cv_.notify_one();
  // More queued jobs than idle threads: start another thread while below the cap.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    // Counted under the lock before the thread exists, so that the destructor waits for it too.
    ++threads_;
    std::thread([this] { thread_main(); }).detach();
  }
}

void BlockingPool::thread_main() {
  name_current_thread(thread_name_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty() && !stopping_) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      // Destroyed while mu_ is free, so a job's destructor may itself call submit.
      job.reset();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    // False means the time ran out with the queue still empty; a job that arrives right at the
    // limit is still picked up.
    bool woke = work_cv_.wait_for(lock, idle_limit_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woke) break;  // idle for too long
  }
  --threads_;
  // Notify under the lock: the pool may be destroyed as soon as it is released.
  exit_cv_.notify_all();
}

}  // namespace detail
}  // namespace zelpor::rt
