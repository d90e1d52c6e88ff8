/*
 * Checks the generation counters that let work notice that its surroundings have changed, and some
 * small pieces of shared engine state. Work takes a snapshot first and later passes it to
 * run_guarded, which runs it only while the snapshot still matches.
 */
#include "core/generations.h"
#include "core/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zelpor::core {
namespace {

TEST(Generations, StartAtOneAndSaturate) {
  EngineGenerations g;
  // The fields are in the order network, routing, configuration. After the bumps below,
  // {UINT64_MAX, 1, 2} means that network stayed at its maximum instead of wrapping to 0.
  EXPECT_EQ(g.snapshot(), (GenerationSnapshot{1, 1, 1}));
  g.with_write_lock([](GenerationSnapshot& v) { v.network = UINT64_MAX; });
  EXPECT_EQ(g.bump_network(), UINT64_MAX);
  g.bump_configuration();
  EXPECT_EQ(g.snapshot(), (GenerationSnapshot{UINT64_MAX, 1, 2}));
}

TEST(Generations, GuardedRunOnlyWithCurrentSnapshot) {
  EngineGenerations g;
  const auto snap = g.snapshot();
  int runs = 0;
  EXPECT_TRUE(g.run_guarded(snap, [&] { ++runs; }));
  // Moves one generation per round, since a change in any single one must make the snapshot stale.
  for (int which = 0; which < 3; ++which) {
    EngineGenerations moved;
    if (which == 0) moved.bump_network();
    if (which == 1) moved.bump_routing();
    if (which == 2) moved.bump_configuration();
    EXPECT_FALSE(moved.run_guarded(snap, [&] { ++runs; })) << which;
  }
  EXPECT_EQ(runs, 1);
}

TEST(Generations, IncrementWaitsForGuardedRun) {
  EngineGenerations g;
  const auto snap = g.snapshot();
  std::atomic<bool> in_run{false}, bumped{false};
  std::thread runner([&] {
    g.run_guarded(snap, [&] {
      in_run = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The bump in the main thread has to wait until this callback returns. Reading a snapshot in
      // here must still work and must not deadlock.
      EXPECT_FALSE(bumped.load());
      EXPECT_EQ(g.snapshot().configuration, 1u);
    });
  });
  while (!in_run) std::this_thread::yield();
  g.bump_configuration();
  bumped = true;
  runner.join();
  EXPECT_EQ(g.snapshot().configuration, 2u);
}

TEST(EngineState, DcRemapAndProtectSocket) {
  EXPECT_EQ(dc_remap(203), 2);
  for (int dc : {1, 2, 3, 4, 5, -2, 0, 202}) EXPECT_EQ(dc_remap(dc), dc);
  // With no callback installed, protecting a socket counts as success. Once one is set its return
  // value decides, and 0 means failure.
  EXPECT_TRUE(protect_socket(5));
  socket_protect_callback().set([](int fd) { return fd == 7 ? 1 : 0; });
  EXPECT_TRUE(has_socket_protect_callback());
  EXPECT_TRUE(protect_socket(7));
  EXPECT_FALSE(protect_socket(5));
  // The callback is shared by the process, so it is removed again for later tests.
  socket_protect_callback().set(std::nullopt);
}

TEST(EngineState, DefaultSecretIsRandomHex) {
  auto a = default_mtproto_secret(), b = default_mtproto_secret();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each call makes a new secret, while mtproto_secret keeps returning the stored one.
  EXPECT_NE(a, b);
  EXPECT_EQ(mtproto_secret().get(), mtproto_secret().get());
}

}  // namespace
}  // namespace zelpor::core
