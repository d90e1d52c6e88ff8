// The multi-threaded runtime: one single-threaded event loop (an io_context
// with its own thread) per worker, plus a pool of extra threads for blocking
// work. A task and whatever it spawns stay on the loop it started on; new
// client sessions go to the loop that serves the fewest of them.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/task.h"

namespace zelpor::rt {

// Worker count for a detected processor count: clamped to 4..8; 4 when the
// count is unknown (1 or 2 processors still give 4 workers, 16 give 8).
unsigned clamp_worker_count(std::optional<unsigned> detected) noexcept;

// Processors this process may run on (sched_getaffinity, so a taskset mask
// is honoured); nullopt when the system cannot tell.
std::optional<unsigned> detect_processor_count() noexcept;

// Names the calling thread (cut to the system's 15 bytes).
void name_current_thread(const std::string& name) noexcept;

struct RuntimeOptions {
  unsigned workers = 4;                   // worker threads (at least 1)
  std::string thread_name = "zelpor-rt";  // name of every worker thread
  unsigned max_blocking_threads = 32;     // cap of the blocking-work pool
  std::string blocking_thread_name = "zelpor-blocking";
};

namespace detail {
class BlockingPool;
}

// What a loop counts: the client sessions it runs, and the seats reserved
// for sessions to come (work parked on the loop that a session will take
// over there, such as a standby uplink).
enum class SeatKind { Session, Reserved };

// A place on a loop, counted for as long as the seat lives. An empty seat
// counts nothing.
class LoopSeat {
 public:
  LoopSeat() = default;
  LoopSeat(LoopSeat&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  LoopSeat& operator=(LoopSeat&& other) noexcept;
  ~LoopSeat() { leave(); }

 private:
  friend class Runtime;
  explicit LoopSeat(std::atomic<unsigned>& count) noexcept;
  void leave() noexcept;

  std::atomic<unsigned>* count_ = nullptr;
};

// A loop and a seat there.
struct SessionPlace {
  Executor loop;
  LoopSeat seat;
};

// What one loop counts.
struct LoopSeats {
  unsigned sessions = 0;
  unsigned reserved = 0;
};

// `workers` loops, each run by one thread named thread_name
// (pthread_setname_np; names are cut to 15 bytes by the system).
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);
  // Stops the loops, joins the workers and the blocking threads; tasks
  // still pending are destroyed without running further. Used by tests: the
  // engine's own runtime is never destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops every loop once the handler it is running returns and joins its
  // worker (the calling worker's own thread excepted); tasks still pending
  // stay as they are and never resume. Blocking work already running is not
  // waited for. For the end of the process, before its static teardown.
  void stop_loops() noexcept;

  // The calling worker's own loop; from any other thread the next loop in
  // turn.
  Executor executor() noexcept;
  // The next loop in turn, whoever calls.
  Executor next_loop() noexcept;
  // The loop for a new seat of `kind`, the next in turn among equals: for a
  // session the one with the fewest sessions, then the fewest reserved
  // seats (where no parked work waits for a session); for a reservation the
  // one with the fewest seats of both kinds, then the fewest sessions.
  Executor least_seated_loop(SeatKind kind) noexcept;
  // A seat of `kind` on `loop`; an empty one when `loop` is none of this
  // runtime's.
  LoopSeat seat_on(const Executor& loop, SeatKind kind) noexcept;
  // What each loop counts, in the loops' order.
  std::vector<LoopSeats> seats() const;
  // The sessions seated on `loop` (0 for none of this runtime's loops).
  unsigned sessions_on(const Executor& loop) const noexcept;
  unsigned workers() const noexcept;

  // Runs f() on the blocking-work pool and resumes on the awaiting task's
  // executor with f's result. Pool threads ("zelpor-blocking") start on
  // demand up to max_blocking_threads; beyond that jobs queue; an idle
  // thread exits after a while. Cancelling the wait stops waiting at once;
  // f itself is never interrupted and its result is then dropped.
  template <class F>
  Task<std::invoke_result_t<F>> run_blocking(F f);

  // Runs the task on the runtime and blocks the calling thread until it
  // finishes; returns its result. Must not be called from a worker thread
  // (that would deadlock): doing so is a broken invariant.
  template <class T>
  T block_on(Task<T> task);

  // True when the calling thread is one of this runtime's workers.
  bool on_worker_thread() const noexcept;
  // The runtime whose worker is the calling thread, or null.
  static Runtime* current() noexcept;

 private:
  struct Loop {
    // Run by one thread only: asio may leave out what only sharing needs.
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::thread thread;
  };

  struct SeatCounts {
    std::atomic<unsigned> sessions{0};
    std::atomic<unsigned> reserved{0};
  };

  void start_workers();
  std::size_t least_seated_index(SeatKind kind) noexcept;
  // Where `loop` stands among the loops; none for another context.
  std::optional<std::size_t> loop_index(const Executor& loop) const noexcept;

  RuntimeOptions options_;
  // Outlives the loops: a task a loop destroys may hold a seat on another.
  std::unique_ptr<SeatCounts[]> seat_counts_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_loop_{0};
  std::unique_ptr<detail::BlockingPool> blocking_;
};

// The calling worker's own loop, or `fallback` off the runtime's threads.
Executor current_loop_or(const Executor& fallback);

// The loop for a new client session (least_seated_loop), of the calling
// worker's runtime; `fallback` off the runtime's threads.
Executor next_session_loop(const Executor& fallback);

// The sessions seated on `loop` of the calling worker's runtime (0 off
// the runtime's threads).
unsigned sessions_seated_on(const Executor& loop);

// A new client session's loop and its seat there; `fallback` and no seat
// off the runtime's threads.
SessionPlace seat_new_session(const Executor& fallback);

// A session's seat on `loop`, which serves what the session takes over (a
// standby uplink); no seat off the runtime's threads.
LoopSeat seat_session_on(const Executor& loop);

// The loop for work that a session will take over there, and the seat it
// reserves for that session; `fallback` and no seat off the runtime's
// threads.
SessionPlace reserve_session_seat(const Executor& fallback);

}  // namespace zelpor::rt

#include "runtime/detail/runtime_impl.h"
