/*
 * Tests the runtime itself: how many workers it picks, which threads run tasks and blocking jobs,
 * and how sessions and reservations are spread over its loops. Tasks run on worker loops, and
 * run_blocking moves a callable to a separate capped pool and resumes the task on a worker. A
 * LoopSeat counts towards its loop for as long as it lives, and least_seated_loop chooses from
 * those counts. Thread names serve as evidence of where code ran.
 */
#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST(WorkerCount, ClampsDetectedCountToFourThroughEight) {
  struct Case {
    std::optional<unsigned> detected;
    unsigned workers;
  };
  // An unknown count and a count of zero both give the minimum of four, five passes unchanged, and
  // twelve is cut to eight.
  for (auto [detected, workers] : {Case{std::nullopt, 4}, Case{1, 4}, Case{2, 4}, Case{4, 4}, Case{5, 5},
                                   Case{8, 8}, Case{12, 8}, Case{16, 8}, Case{0, 4}}) {
    // The 99 only labels the unknown case in a failure message.
    EXPECT_EQ(clamp_worker_count(detected), workers) << detected.value_or(99);
  }
}

TEST(WorkerCount, DetectsTheProcessorsThisProcessMayUse) {
  auto detected = detect_processor_count();
  ASSERT_TRUE(detected.has_value());
  EXPECT_GE(*detected, 1u);
  EXPECT_LE(*detected, std::thread::hardware_concurrency());
}

std::string current_thread_name() {
  // Linux thread names hold at most 15 characters and a terminator; "zelpor-blocking" uses all 15.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST_F(RuntimeTest, TasksRunOnNamedWorkerThreads) {
  std::string name = run([]() -> Task<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name, "zelpor-rt");
  EXPECT_EQ(rt.workers(), 4u);
  EXPECT_FALSE(rt.on_worker_thread());
}

// Work queued on the loop before the wait runs first; the task then goes on
// on the same loop.
TEST_F(RuntimeTest, AfterQueuedWorkLetsEarlierWorkRunFirst) {
  const auto order = run([]() -> Task<std::vector<std::string>> {
    std::vector<std::string> order;
    const auto ex = co_await current_executor();
    boost::asio::post(ex, [&] { order.push_back("first"); });
    boost::asio::post(ex, [&] { order.push_back("second"); });
    // Posting only queues the handlers, and this coroutine keeps the loop busy until it suspends.
    // Without this wait "task" would come first, and the handlers would later write to a vector
    // that is gone.
    co_await after_queued_work();
    order.push_back("task");
    auto current = co_await current_executor();
    EXPECT_TRUE(same_context(current, ex));
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "task"}));
}

TEST_F(RuntimeTest, BlockOnReturnsTheResultOrNothingForVoid) {
  EXPECT_EQ(run([]() -> Task<int> { co_return 42; }()), 42);
  bool ran = false;
  run([&]() -> Task<void> {
    // Makes the task suspend, so block_on has to wait for its end and not merely for its first
    // pause.
    co_await sleep_for(1ms);
    ran = true;
  }());
  EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, RunBlockingRunsOnBlockingThreadAndResumesOnWorker) {
  auto [blocking_name, resumed_name, value] = run([&]() -> Task<std::tuple<std::string, std::string, int>> {
    // Filled in on the blocking thread and read only after the await, which keeps the two accesses
    // in order.
    std::string inside;
    auto name_thread = [&] {
      inside = current_thread_name();
      return 7;
    };
    int v = co_await rt.run_blocking(name_thread);
    co_return std::tuple{inside, current_thread_name(), v};
  }());
  EXPECT_EQ(blocking_name, "zelpor-blocking");
  EXPECT_EQ(resumed_name, "zelpor-rt");
  EXPECT_EQ(value, 7);
}

TEST(RuntimeBlocking, PoolNeverExceedsItsThreadCap) {
  Runtime rt(RuntimeOptions{.workers = 2, .max_blocking_threads = 2});
  std::atomic<int> running{0}, peak{0};
  TaskSet set(rt.executor());
  for (int i = 0; i < 6; ++i)
    set.spawn(owned([&]() -> Task<void> {
      auto hold_a_thread = [&] {
        int now = ++running;
        int seen = peak.load();
        // Raises the peak without ever lowering it. A failed exchange reloads seen, so a job with
        // now = 2 retries while the peak is 1 and stops once another job has stored 2.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // Holds the thread until two jobs have run side by side (a busy
        // machine may start the second thread late), then a while longer,
        // so that a thread past the cap would show.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (peak.load() < 2 && std::chrono::steady_clock::now() < give_up)
          std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        --running;
      };
      co_await rt.run_blocking(hold_a_thread);
    }));
  EXPECT_TRUE(rt.block_on(set.join_all(10s)));
  // Equality checks both sides: the pool kept to its cap, and two jobs really did overlap.
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(RuntimeTest, CancelledRunBlockingStopsWaitingAndTheJobStillEnds) {
  std::atomic<bool> job_done{false};
  auto result = run(timeout(10ms, rt.run_blocking([&] {
    std::this_thread::sleep_for(100ms);
    job_done = true;
    return 1;
  })));
  EXPECT_FALSE(result.ok());
  // The wait ends after about 10 ms while the job sleeps for 100 ms, so the flag is still unset:
  // the caller left before the job was done.
  EXPECT_FALSE(job_done.load());
  // The job writes to a local of this test, so the test has to see it finish before returning.
  for (int i = 0; i < 100 && !job_done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(job_done.load());
}

// The loops of a runtime in a fixed order, and where each executor belongs.
std::vector<Executor> loops_of(Runtime& runtime) {
  // Relies on next_loop going round the workers in turn, so that one call per worker lists each
  // loop once.
  std::vector<Executor> loops;
  for (unsigned i = 0; i < runtime.workers(); ++i) loops.push_back(runtime.next_loop());
  return loops;
}

// Gives the list's size when no loop matches, a value that no valid index equals.
std::size_t index_of(const std::vector<Executor>& loops, const Executor& ex) {
  for (std::size_t i = 0; i < loops.size(); ++i)
    if (same_context(loops[i], ex)) return i;
  return loops.size();
}

// A new session goes to the loop with the fewest sessions, then the fewest
// reserved seats; a reservation to the loop with the fewest seats of both
// kinds, then the fewest sessions. Seats count while they live.
TEST(LoopSeats, NewSeatsGoWhereFewestAre) {
  struct Case {
    const char* what;
    std::vector<unsigned> sessions, reserved;
    std::size_t session_loop, reserved_loop;
  };
  // In the third case loop 0 has no sessions, so it gets the next session despite its three
  // reservations. A reservation compares totals of 3, 2 and 1 and goes to loop 2. In the fourth
  // the totals are 2, 2 and 3, and loop 1 wins the tie with one session against two.
  const std::vector<Case> cases = {
      {"fewest sessions", {1, 0, 2}, {0, 0, 0}, 1, 1},
      {"equal sessions: fewest reserved", {1, 1, 1}, {1, 0, 2}, 1, 1},
      {"a reservation counts for a reservation only", {0, 2, 1}, {3, 0, 0}, 0, 2},
      {"equal seats: fewest sessions", {2, 1, 3}, {0, 1, 0}, 1, 1},
  };
  Runtime runtime(RuntimeOptions{.workers = 3});
  const auto loops = loops_of(runtime);
  ASSERT_EQ(index_of(loops, loops[2]), 2u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so its seats are released at the end of each case and the next one
    // starts from zero.
    std::vector<LoopSeat> held;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      for (unsigned n = 0; n < c.sessions[i]; ++n)
        held.push_back(runtime.seat_on(loops[i], SeatKind::Session));
      for (unsigned n = 0; n < c.reserved[i]; ++n)
        held.push_back(runtime.seat_on(loops[i], SeatKind::Reserved));
    }
    const auto seats = runtime.seats();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      EXPECT_EQ(seats[i].sessions, c.sessions[i]);
      EXPECT_EQ(seats[i].reserved, c.reserved[i]);
    }
    // Whichever loop is next in turn.
    for (unsigned turn = 0; turn < runtime.workers(); ++turn) {
      EXPECT_EQ(index_of(loops, runtime.least_seated_loop(SeatKind::Session)), c.session_loop);
      EXPECT_EQ(index_of(loops, runtime.least_seated_loop(SeatKind::Reserved)), c.reserved_loop);
    }
  }
  for (const auto& seats : runtime.seats()) {
    EXPECT_EQ(seats.sessions, 0u);
    EXPECT_EQ(seats.reserved, 0u);
  }
}

// Among equal loops new sessions go to each in turn; a moved seat counts
// once, and a loop of another runtime gives no seat.
TEST(LoopSeats, EqualLoopsTakeTurnsAndSeatsCountOnce) {
  Runtime runtime(RuntimeOptions{.workers = 4});
  const auto loops = loops_of(runtime);
  std::set<std::size_t> visited;
  // No seats are taken here, so the loops stay equal and only the turn decides; four calls must
  // visit four loops.
  for (unsigned turn = 0; turn < runtime.workers(); ++turn)
    visited.insert(index_of(loops, runtime.least_seated_loop(SeatKind::Session)));
  EXPECT_EQ(visited.size(), loops.size());

  LoopSeat first = runtime.seat_on(loops[0], SeatKind::Session);
  LoopSeat moved = std::move(first);
  LoopSeat assigned;
  // The seat has now passed through three objects, and those moved from must no longer count.
  assigned = std::move(moved);
  EXPECT_EQ(runtime.seats()[0].sessions, 1u);
  // Assigning over a held seat gives the old one back, so loop 0 falls to zero as loop 1 rises to
  // one.
  assigned = runtime.seat_on(loops[1], SeatKind::Session);
  EXPECT_EQ(runtime.seats()[0].sessions, 0u);
  EXPECT_EQ(runtime.seats()[1].sessions, 1u);

  boost::asio::io_context other;
  LoopSeat foreign = runtime.seat_on(other.get_executor(), SeatKind::Session);
  unsigned total = 0;
  for (const auto& seats : runtime.seats()) total += seats.sessions + seats.reserved;
  // The one seat counted is the one on loop 1; the foreign seat adds nothing.
  EXPECT_EQ(total, 1u);
}

}  // namespace
}  // namespace zelpor::rt::testing
