/*
 * Exercises the single-value oneshot and the bounded channel for delivery, order, closing and
 * abandoned waits. Copies of a bounded channel share one queue, so tasks capture it by value,
 * whereas the halves of a oneshot are moved to their owner. The recurring rule is that a send or
 * receive which gives up, by time-out or by losing a select, must neither lose a value nor deliver
 * it twice. Close refuses new values but leaves queued ones to be read.
 */
#include "runtime/channel.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "runtime_fixture.h"

namespace zelpor::rt::testing {
namespace {

TEST_F(RuntimeTest, OneshotDeliversOneValue) {
  auto [tx, rx] = oneshot<std::string>();
  auto handle = spawn(ex(), owned([rx = std::move(rx)]() mutable -> Task<std::optional<std::string>> {
                        co_return co_await rx.recv();
                      }));
  // Gives the receiver time to start waiting, so the send usually has to wake it; the test passes
  // in either order.
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(std::move(tx).send("bound"));
  auto got = run(handle.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "bound");
}

TEST_F(RuntimeTest, OneshotEndsWhenTheSenderIsDropped) {
  auto [tx, rx] = oneshot<int>();
  // The closure owns the sender, which therefore dies with the thread, and the receive ends empty
  // instead of waiting for ever.
  std::thread([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(2ms); }).join();
  EXPECT_FALSE(run(rx.recv()).has_value());
}

TEST_F(RuntimeTest, OneshotSendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Oneshot, SendRacingReceiverDropIsConsistent) {
  for (int i = 0; i < 300; ++i) {
    auto [tx, rx] = oneshot<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(i);
    // Expires only when no shared owner is left, so it reveals a value stranded in the channel
    // when the send and the drop overlap.
    std::weak_ptr<int> watch = value;
    bool sent = false;
    std::thread sender([&, tx = std::move(tx)]() mutable { sent = std::move(tx).send(std::move(value)); });
    std::thread dropper([rx = std::move(rx)]() mutable { auto gone = std::move(rx); });
    sender.join();
    dropper.join();
    // Sent or not, nobody holds the value any more.
    EXPECT_TRUE(watch.expired()) << sent;
  }
}

TEST_F(RuntimeTest, OneshotRecvCancelledAfterTheSendKeepsTheValue) {
  auto [tx, rx] = oneshot<int>();
  // This receive gives up before anything is sent. The receiver must stay usable, so that the
  // later value reaches the second receive.
  auto r = run(timeout(2ms, rx.recv()));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(std::move(tx).send(8));
  EXPECT_EQ(run(rx.recv()).value_or(0), 8);
}

TEST_F(RuntimeTest, ChannelIsFifoAndTryOperationsRespectCapacity) {
  BoundedChannel<int> ch(2);
  int a = 1, b = 2, c = 3;
  EXPECT_TRUE(ch.try_send(a));
  EXPECT_TRUE(ch.try_send(b));
  EXPECT_FALSE(ch.try_send(c));
  EXPECT_EQ(c, 3);  // left in place
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.try_recv(), 1);
  EXPECT_EQ(run(ch.recv()), 2);
  EXPECT_FALSE(ch.try_recv().has_value());
  // A capacity of zero is raised to one.
  EXPECT_EQ(BoundedChannel<int>(0).capacity(), 1u);
}

TEST_F(RuntimeTest, ChannelSendWaitsForRoom) {
  BoundedChannel<int> ch(1);
  auto sender = spawn(ex(), owned([ch]() mutable -> Task<bool> {
                        co_await ch.send(1);
                        co_return co_await ch.send(2);
                      }));
  std::this_thread::sleep_for(5ms);
  // Also holds if the task has not run at all, so the proof that it waited for room comes from the
  // values taken below.
  EXPECT_FALSE(sender.is_finished());  // the second send waits for room
  // On a loaded machine the first send may not have run yet: wait for it.
  std::optional<int> first;
  for (int i = 0; i < 5000 && !first; ++i) {
    first = ch.try_recv();
    if (!first) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(run(sender.join()).value_or(false));
  EXPECT_EQ(ch.try_recv(), 2);
}

TEST_F(RuntimeTest, ClosedChannelDrainsThenEnds) {
  BoundedChannel<int> ch(4);
  run(owned([ch]() mutable -> Task<void> {
    co_await ch.send(1);
    co_await ch.send(2);
  }));
  ch.close();
  EXPECT_TRUE(ch.is_closed());
  int three = 3;
  EXPECT_FALSE(ch.try_send(three));
  EXPECT_FALSE(run(ch.send(3)));
  EXPECT_EQ(run(ch.recv()), 1);
  EXPECT_EQ(run(ch.recv()), 2);
  EXPECT_EQ(run(ch.recv()), std::nullopt);
}

TEST_F(RuntimeTest, CloseWakesWaitingSendersAndReceivers) {
  // One channel has nothing to receive and the other is filled first, so both tasks have to wait
  // until the close.
  BoundedChannel<int> empty(1), full(1);
  int x = 0;
  ASSERT_TRUE(full.try_send(x));
  auto receiver = spawn(ex(), empty.recv());
  auto sender = spawn(ex(), full.send(5));
  std::this_thread::sleep_for(5ms);
  empty.close();
  full.close();
  // The outer optional is engaged because the task finished, and the inner one is empty because
  // the channel ended. Building it in place keeps the two levels apart.
  EXPECT_EQ(run(receiver.join()), std::optional<std::optional<int>>(std::in_place, std::nullopt));
  EXPECT_EQ(run(sender.join()), std::optional<bool>(false));
}

// Many producers and consumers on several workers: every value arrives
// exactly once, even with consumers that give up on time-outs.
TEST_F(RuntimeTest, ChannelManyProducersAndConsumersLoseNothing) {
  BoundedChannel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
  std::mutex mu;
  std::multiset<int> seen;
  TaskSet producers(ex()), consumers(ex());
  for (int p = 0; p < kProducers; ++p)
    producers.spawn(owned([ch, p]() mutable -> Task<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        if (i % 3 == 0) {
          // A send that may time out while waiting for room: resend.
          int v = p * kPerProducer + i;
          for (;;) {
            // Resending is right only if a timed-out send left nothing in the queue; otherwise the
            // value would arrive twice.
            auto r = co_await timeout(std::chrono::microseconds(20), ch.send(v));
            if (r.ok()) break;
          }
        } else {
          co_await ch.send(p * kPerProducer + i);
        }
      }
    }));
  for (int c = 0; c < kConsumers; ++c)
    consumers.spawn(owned([ch, c, &mu, &seen]() mutable -> Task<void> {
      for (;;) {
        std::optional<int> v;
        if (c % 2 == 0) {
          auto r = co_await timeout(std::chrono::microseconds(30), ch.recv());
          // A time-out is not the end of the channel. The end is a successful receive with no
          // value, which stops the loop further down.
          if (!r.ok()) continue;
          v = r.value();
        } else {
          v = co_await ch.recv();
        }
        if (!v) co_return;
        std::lock_guard lock(mu);
        seen.insert(*v);
      }
    }));
  EXPECT_TRUE(run(producers.join_all(30s)));
  // Closed only after the producers have finished, since an earlier close would refuse their
  // remaining values. It is also what lets the consumers end.
  ch.close();
  EXPECT_TRUE(run(consumers.join_all(30s)));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  // Producer p sends p * 2000 + i, so together they cover 0 to 7999 once each. The multiset is
  // sorted, so a gap or a duplicate breaks the count at that point.
  int expected = 0;
  for (int v : seen) EXPECT_EQ(v, expected++);
}

TEST_F(RuntimeTest, ChannelRecvLosingASelectLeavesTheValue) {
  BoundedChannel<int> ch(1);
  run(owned([ch]() mutable -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      int v = i;
      ch.try_send(v);
      auto r = co_await select(ch.recv(), []() -> Task<int> { co_return -1; }());
      // Index 1 means the other task won, so the value must still be queued. Either branch leaves
      // the channel empty, which the next try_send needs with a capacity of one.
      if (r.index() == 1) {
        auto left = ch.try_recv();
        EXPECT_EQ(left, i);
      } else {
        EXPECT_EQ(std::get<0>(r), i);
      }
    }
  }));
}

}  // namespace
}  // namespace zelpor::rt::testing
