// The Snake game: moves per second of the planner-and-network player, and
// one generation of the trainer on 1 and 8 workers.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>

#include "runtime/work_pool.h"
#include "snake/game.h"
#include "snake/player.h"
#include "snake/trainer.h"

namespace {

using namespace zelpor::snake;

// One whole game of the seed genome per iteration: moves per second.
// Arguments: width, height.
void BM_PlayerMoves(benchmark::State& state) {
  const auto width = static_cast<int32_t>(state.range(0));
  const auto height = static_cast<int32_t>(state.range(1));
  int64_t moves = 0;
  int64_t score = 0;
  for (auto _ : state) {
    SnakeGame game = new_game(width, height, 2026, false);
    while (!game.dead) step_relative(game, decide_action(game, SEED_GENOME));
    moves += game.steps;
    score += game.score;
  }
  state.SetItemsProcessed(moves);
  state.counters["score"] =
      benchmark::Counter(static_cast<double>(score) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PlayerMoves)->Args({20, 30})->Args({6, 6})->Unit(benchmark::kMillisecond);

// One decision on the first position of the shared game (the planner finds a
// safe path at once).
void BM_PlannedDecision(benchmark::State& state) {
  const SnakeGame game = new_game(20, 30, 1337, false);
  for (auto _ : state) benchmark::DoNotOptimize(decide_action(game, SEED_GENOME));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlannedDecision);

// One decision that falls back to the network and the scoring of every move:
// the food lies inside a ring of the snake's own body.
void BM_FallbackDecision(benchmark::State& state) {
  SnakeGame game = new_game(20, 30, 1337, false);
  game.body.clear();
  const Cell cells[] = {{7, 3}, {6, 3}, {5, 3}, {4, 3}, {4, 2}, {3, 2}, {2, 2}, {2, 3},
                        {2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}, {8, 4}};
  for (auto it = std::rbegin(cells); it != std::rend(cells); ++it) game.body.push_front(*it);
  game.food = {3, 3};
  for (auto _ : state) benchmark::DoNotOptimize(decide_action(game, SEED_GENOME));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FallbackDecision);

// One generation of the engine's first population (50 genomes) on a board.
// Arguments: workers, width, height.
void BM_TrainerGeneration(benchmark::State& state) {
  zelpor::rt::WorkPool pool(static_cast<unsigned>(state.range(0)));
  const auto width = static_cast<int32_t>(state.range(1));
  const auto height = static_cast<int32_t>(state.range(2));
  const SnakeTrainer first = build_population(50, 4242);
  for (auto _ : state) {
    state.PauseTiming();
    SnakeTrainer trainer = first;
    state.ResumeTiming();
    evolve_generation(trainer, width, height, false, pool);
    benchmark::DoNotOptimize(trainer.best_fitness);
  }
  state.SetItemsProcessed(state.iterations() * 50);  // games
}
BENCHMARK(BM_TrainerGeneration)
    ->ArgNames({"workers", "width", "height"})
    ->Args({1, 10, 10})
    ->Args({8, 10, 10})
    ->Args({1, 20, 30})
    ->Args({8, 20, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
