#include "snake/player.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "snake/trainer.h"
#include "snake_fixtures.h"

namespace zelpor::snake {
namespace {

using testing::game_with_body;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The engine's first game: 20 x 30, wrapping, head (10, 15), food (7, 17).
SnakeGame shared_first_game() { return new_game(20, 30, 1337, false); }

Genome nan_genome() {
  Genome g;
  g.fill(kNaN);
  return g;
}

// 3 x 3, walls on: the column x = 1 is body except the tail (1, 2).
SnakeGame wall_with_tail_gap() {
  return game_with_body(3, 3, {{0, 0}, {1, 0}, {1, 1}, {1, 2}}, Direction::Left, {2, 2}, true);
}

// 4 x 3, walls on, heading left at the left edge: the food in the corner
// above the head is a dead end once eaten (its other neighbour is body).
SnakeGame food_in_a_dead_end() {
  return game_with_body(4, 3, {{0, 1}, {1, 1}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {3, 2}}, Direction::Left,
                        {0, 0}, true);
}

TEST(SnakePlayer, FeaturesOfTheFirstSharedGame) {
  const Features x = build_features(shared_first_game());
  // No danger next to the head.
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);
  EXPECT_EQ(x[2], 0.0f);
  // Food at (-3, +2) from the head: to the right of a right-moving snake
  // (y grows downward), distance 5 of 25.
  EXPECT_EQ(x[3], 0.0f);
  EXPECT_EQ(x[4], 1.0f);
  EXPECT_EQ(x[5], 0.0f);
  EXPECT_EQ(x[6], 1.0f - 5.0f / 25.0f);
  // The ray ahead wraps round and meets the tail after 18 steps; the ray
  // behind meets the neck at once; the ray to the left (up) meets nothing
  // within its 29 steps.
  EXPECT_EQ(x[7], 1.0f - 18.0f / 30.0f);
  EXPECT_EQ(x[11], 1.0f - 1.0f / 30.0f);
  EXPECT_EQ(x[13], 1.0f - 29.0f / 30.0f);
  // Tail two cells straight behind.
  EXPECT_EQ(x[15], 0.0f);
  EXPECT_EQ(x[16], 0.0f);
  EXPECT_EQ(x[17], 0.0f);
  EXPECT_EQ(x[18], 1.0f - 2.0f / 25.0f);
  // Free space capped at body length + 30 = 33 of 600 cells.
  for (std::size_t i : {19u, 20u, 21u}) EXPECT_EQ(x[i], 33.0f / 600.0f) << i;
  EXPECT_EQ(x[22], 1.0f);
  EXPECT_EQ(x[23], 1.0f);
}

TEST(SnakePlayer, FindPath) {
  const SnakeGame game = wall_with_tail_gap();
  const BlockedGrid blocked = standard_blocked_grid(game);
  // The food is reachable only through the tail's cell, which is free.
  EXPECT_EQ(find_path(game, game.head(), game.food, blocked),
            (Path{Direction::Down, Direction::Down, Direction::Right, Direction::Right}));
  BlockedGrid tail_blocked = blocked;
  tail_blocked[game.index_of(game.tail())] = true;
  EXPECT_EQ(find_path(game, game.head(), game.food, tail_blocked), std::nullopt);
  // The start is never tested, a blocked target is still reached.
  EXPECT_EQ(find_path(game, {1, 1}, {1, 0}, blocked), (Path{Direction::Up}));
  EXPECT_EQ(find_path(game, {2, 1}, {2, 1}, blocked), Path{});
  EXPECT_EQ(find_path(game, {0, -1}, {2, 1}, blocked), std::nullopt);
  EXPECT_EQ(find_path(game, {2, 1}, {0, 3}, blocked), std::nullopt);
  // With walls off the search wraps: Left from x = 0 reaches x = 19.
  const SnakeGame open = shared_first_game();
  EXPECT_EQ(find_path(open, {0, 0}, {19, 0}, standard_blocked_grid(open)), (Path{Direction::Left}));
}

TEST(SnakePlayer, FloodFillCount) {
  const SnakeGame game = wall_with_tail_gap();
  struct Case {
    Cell cell;
    uint32_t cap;
    uint32_t count;
  };
  const Case cases[] = {
      {{1, 2}, 100, 6},                     // from the tail: every free cell and the tail
      {{1, 2}, 4, 4},                       // the cap
      {{1, 2}, 0, 0},    {{1, 1}, 100, 0},  // a body cell other than the tail
      {{0, 0}, 100, 0},                     // the head
      {{-1, 0}, 100, 0},                    // off the board with walls on
      {{2, 0}, 100, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(flood_fill_count(game, c.cell, c.cap), c.count) << c.cell.x << "," << c.cell.y;
  // With walls off a cell off the board is wrapped first.
  const SnakeGame open = shared_first_game();
  EXPECT_EQ(flood_fill_count(open, {-1, 0}, 10), 10u);
  EXPECT_EQ(flood_fill_count(open, {29, 15}, 1000), 0u);    // the neck (9, 15)
  EXPECT_EQ(flood_fill_count(open, {28, 15}, 1000), 598u);  // the tail (8, 15): all but 2 cells
}

TEST(SnakePlayer, ShortestPathThatClosesTheSnakeInIsNotTaken) {
  const SnakeGame game = food_in_a_dead_end();
  const BlockedGrid blocked = standard_blocked_grid(game);
  const auto path = find_path(game, game.head(), game.food, blocked);
  ASSERT_EQ(path, (Path{Direction::Up}));
  EXPECT_FALSE(path_keeps_tail_reachable(game, *path));
  // Up would be TurnRight for a left-moving snake; the fallback turns down.
  EXPECT_EQ(decide_action(game, SEED_GENOME), Action::TurnLeft);
  EXPECT_EQ(path_keeps_tail_reachable(game, Path{}), false);
  // Through the tail's cell the snake can come back to its tail.
  const SnakeGame gap = wall_with_tail_gap();
  EXPECT_TRUE(
      path_keeps_tail_reachable(gap, *find_path(gap, gap.head(), gap.food, standard_blocked_grid(gap))));
}

TEST(SnakePlayer, NeverHeadsOffTheBoardWhileAnotherMoveIsSafe) {
  Genome straight_lover = SEED_GENOME;
  straight_lover[kB2] = 1e6f;
  for (const Cell food : {Cell{0, 0}, Cell{2, 4}, Cell{4, 0}, Cell{0, 2}}) {
    const SnakeGame game = game_with_body(5, 5, {{4, 2}, {3, 2}, {2, 2}}, Direction::Right, food, true);
    EXPECT_EQ(build_features(game)[0], 1.0f);
    EXPECT_FALSE(is_move_safe(game, Action::Straight));
    for (const Genome& genome : {SEED_GENOME, straight_lover, nan_genome()})
      EXPECT_NE(decide_action(game, genome), Action::Straight) << food.x << "," << food.y;
  }
}

TEST(SnakePlayer, NoSafeMoveGivesStraight) {
  // 3 x 3 full board, heading down with the body on every side.
  const SnakeGame game =
      game_with_body(3, 3, {{1, 1}, {1, 0}, {0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}},
                     Direction::Down, {2, 0}, true);
  for (Action a : kActions) EXPECT_FALSE(is_move_safe(game, a));
  EXPECT_EQ(decide_action(game, SEED_GENOME), Action::Straight);
  EXPECT_EQ(decide_action(game, nan_genome()), Action::Straight);
}

TEST(SnakePlayer, FallbackScoresAndTies) {
  // On the first shared game every move is safe, keeps the tail reachable,
  // sees 33 free cells and ends 3 cells from the tail: only the outputs and
  // Straight's bonus of 1.5 tell them apart.
  const SnakeGame game = shared_first_game();
  const BlockedGrid blocked = standard_blocked_grid(game);
  struct Case {
    Outputs outputs;
    Action choice;
  };
  const Case cases[] = {
      {{0, 0, 0}, Action::Straight},
      {{0, 0.5f, 0}, Action::Straight},  // a tie keeps the earlier action
      {{0, 0.6f, 0}, Action::TurnLeft},
      {{0, 1, 1}, Action::TurnLeft},  // a tie keeps the earlier action
      {{0, 1, 1.01f}, Action::TurnRight},
      {{0, kNaN, 0}, Action::Straight},         // a NaN score never wins
      {{kNaN, kNaN, kNaN}, Action::TurnRight},  // by free space; later wins ties
      {{-kInf, -kInf, -kInf}, Action::TurnRight},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fallback_action(game, blocked, c.outputs), c.choice)
        << c.outputs[0] << " " << c.outputs[1] << " " << c.outputs[2];
  // In the dead end the only move with space wins even for NaN outputs.
  const SnakeGame dead_end = food_in_a_dead_end();
  EXPECT_EQ(decide_action(dead_end, nan_genome()), Action::TurnLeft);
}

TEST(SnakePlayer, FirstPlannedMoveOfTheSharedGame) {
  // The food (7, 17) lies behind and below; the neck blocks the way left, so
  // the first move of every shortest path is down: a right turn.
  const SnakeGame game = shared_first_game();
  EXPECT_EQ(find_path(game, game.head(), game.food, standard_blocked_grid(game))->front(), Direction::Down);
  EXPECT_EQ(decide_action(game, SEED_GENOME), Action::TurnRight);
  EXPECT_EQ(decide_action(game, nan_genome()), Action::TurnRight);
}

TEST(SnakePlayer, NetworkIsEvaluatedInSinglePrecision) {
  // With no input set only the biases speak: Straight keeps its 0.6 bias,
  // the turns hear units 16 and 17 (tanh of -2.5) with weight 10.
  const Outputs out = network_outputs(SEED_GENOME, Features{});
  EXPECT_EQ(out[0], 0.6f);
  EXPECT_EQ(out[1], 10.0f * std::tanh(-2.5f));
  EXPECT_EQ(out[2], 10.0f * std::tanh(-2.5f));
  Features danger{};
  danger[0] = 1.0f;  // danger straight
  const Outputs scared = network_outputs(SEED_GENOME, danger);
  EXPECT_LT(scared[0], -15.0f);
  EXPECT_GT(scared[1], 0.0f);
}

}  // namespace
}  // namespace zelpor::snake
