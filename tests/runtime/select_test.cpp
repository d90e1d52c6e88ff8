#include "runtime/select.h"

#include <thread>

#include "runtime/cancel.h"
#include "runtime/spawn.h"
#include "runtime/sync.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

Task<int> value_after(std::chrono::milliseconds delay, int value,
                      std::shared_ptr<std::atomic<bool>> dropped = {}) {
  DropFlag guard(dropped ? dropped : std::make_shared<std::atomic<bool>>());
  co_await sleep_for(delay);
  co_return value;
}

TEST_F(RuntimeTest, SelectReturnsTheFirstBranchAndItsIndex) {
  auto r = run(select(value_after(200ms, 1), value_after(1ms, 2), value_after(300ms, 3)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
}

TEST_F(RuntimeTest, SelectCleansUpLosersBeforeReturning) {
  auto slow_dropped = std::make_shared<std::atomic<bool>>(false);
  auto r = run([&]() -> Task<bool> {
    auto v = co_await select(value_after(1ms, 1), value_after(10s, 2, slow_dropped));
    EXPECT_EQ(v.index(), 0u);
    co_return slow_dropped->load();
  }());
  EXPECT_TRUE(r);
}

TEST_F(RuntimeTest, SelectWithVoidBranchesYieldsUnit) {
  auto r = run(select(sleep_for(10s), sleep_for(1ms)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), Unit{});
}

TEST_F(RuntimeTest, SelectStartsReadyBranchesInRandomOrder) {
  int first_wins = 0, second_wins = 0;
  run([&]() -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await select([]() -> Task<int> { co_return 1; }(), []() -> Task<int> { co_return 2; }());
      (r.index() == 0 ? first_wins : second_wins)++;
    }
  }());
  EXPECT_GT(first_wins, 20);
  EXPECT_GT(second_wins, 20);
}

TEST_F(RuntimeTest, CancellingTheCallerCancelsEveryBranch) {
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  auto handle = spawn(ex(), owned([=]() -> Task<int> {
                        auto r = co_await select(value_after(10s, 1, a), value_after(10s, 2, b));
                        co_return r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
                      }));
  std::this_thread::sleep_for(10ms);
  handle.abort();
  auto joined = run(handle.join());
  EXPECT_FALSE(joined.has_value());
  EXPECT_TRUE(a->load());
  EXPECT_TRUE(b->load());
}

TEST_F(RuntimeTest, BranchesOfOneSelectNeverRunAtTheSameTime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto busy = [&](int rounds) -> Task<int> {
    for (int i = 0; i < rounds; ++i) {
      if (inside.fetch_add(1) != 0) overlap = true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      inside.fetch_sub(1);
      co_await sleep_for(std::chrono::microseconds(50));
    }
    co_return rounds;
  };
  run([&]() -> Task<void> { co_await select(busy(100), busy(100), busy(100), busy(100)); }());
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace zelpor::rt::testing
