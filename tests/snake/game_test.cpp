#include "snake/game.h"

#include <gtest/gtest.h>

#include <vector>

#include "snake_fixtures.h"

namespace zelpor::snake {
namespace {

using testing::body_cells;
using testing::game_with_body;

GameRng advanced(uint64_t seed, int draws) {
  GameRng rng = GameRng::from_seed(seed);
  for (int i = 0; i < draws; ++i) rng.next_u64();
  return rng;
}

TEST(GameRng, XorshiftSequenceAndDraws) {
  GameRng rng = GameRng::from_seed(1);
  EXPECT_EQ(rng.next_u64(), 0x40822041u);
  EXPECT_EQ(rng.next_u64(), 0x100041060c011441u);
  EXPECT_EQ(rng.next_u64(), 0x9b1e842f6e862629u);

  // A zero seed takes the fixed state.
  EXPECT_EQ(GameRng::from_seed(0), GameRng::from_seed(0x853c49e6748fea9bULL));

  // next_below(n <= 0) gives 0 without a draw; otherwise state mod n.
  GameRng below = GameRng::from_seed(7);
  EXPECT_EQ(below.next_below(0), 0);
  EXPECT_EQ(below.next_below(-3), 0);
  EXPECT_EQ(below, GameRng::from_seed(7));
  const uint64_t next = advanced(7, 1).state();
  EXPECT_EQ(below.next_below(600), static_cast<int32_t>(next % 600));

  // next_unit: the top 24 bits scaled into [0, 1).
  GameRng unit = GameRng::from_seed(7);
  EXPECT_EQ(unit.next_unit(), static_cast<float>(next >> 40) / 16777216.0f);
  GameRng top = GameRng::from_seed(0);
  for (int i = 0; i < 10000; ++i) {
    const float u = top.next_unit();
    ASSERT_GE(u, 0.0f);
    ASSERT_LT(u, 1.0f);
  }
}

TEST(SnakeGame, NewGameLaysTheSnakeOutAtTheCentre) {
  struct Case {
    int32_t width, height;
    std::vector<Cell> body;
  };
  const Case cases[] = {
      {20, 30, {{10, 15}, {9, 15}, {8, 15}}},
      {1, 7, {{0, 3}, {0, 3}, {0, 3}}},  // every cell wraps onto the one column
      {2, 5, {{1, 2}, {0, 2}, {1, 2}}},  // head and third cell coincide
      {600, 1, {{300, 0}, {299, 0}, {298, 0}}},
  };
  for (const Case& c : cases) {
    const SnakeGame game = new_game(c.width, c.height, 5, true);
    EXPECT_EQ(body_cells(game), c.body) << c.width << "x" << c.height;
    EXPECT_EQ(game.direction, Direction::Right);
    EXPECT_EQ(game.energy, 180);
    EXPECT_EQ(game.steps, 0);
    EXPECT_EQ(game.score, 0);
    EXPECT_FALSE(game.dead);
    EXPECT_TRUE(game.walls);
  }
}

TEST(SnakeGame, FirstFoodOfTheSharedBoards) {
  // The engine's first game (seed 1337) and every new game (seed 2026).
  EXPECT_EQ(new_game(20, 30, 1337, false).food, (Cell{7, 17}));
  EXPECT_EQ(new_game(20, 30, 2026, false).food, (Cell{1, 3}));
  // The food costs two draws (x, then y): 7 and 17 of the seed-1337 stream.
  GameRng rng = GameRng::from_seed(1337);
  EXPECT_EQ(rng.next_below(20), 7);
  EXPECT_EQ(rng.next_below(30), 17);
  EXPECT_EQ(new_game(20, 30, 1337, false).rng, rng);
  // A zero seed gives the same game as the fixed state.
  const SnakeGame zero = new_game(6, 6, 0, false);
  const SnakeGame fixed = new_game(6, 6, 0x853c49e6748fea9bULL, false);
  EXPECT_EQ(zero.food, fixed.food);
  EXPECT_EQ(zero.rng, fixed.rng);
}

TEST(SnakeGame, FoodFallsBackToTheFirstFreeCellAfter150Misses) {
  // A 20 x 30 board with only two cells free.
  const auto body_without = [](Cell a, Cell b) {
    std::vector<Cell> body;
    for (int32_t y = 0; y < 30; ++y)
      for (int32_t x = 0; x < 20; ++x)
        if (!(Cell{x, y} == a) && !(Cell{x, y} == b)) body.push_back({x, y});
    return body;
  };
  struct Case {
    Cell free_a, free_b;
    uint64_t seed;
    Cell food;
    int draws;
  };
  const Case cases[] = {
      {{5, 3}, {17, 20}, 1, {5, 3}, 300},    // every try misses: the row-major scan finds (5, 3)
      {{5, 3}, {17, 20}, 3, {17, 20}, 202},  // the 101st try hits (17, 20)
      // Every try misses; row by row (17, 3) comes first, column by column
      // it would be (5, 20).
      {{17, 3}, {5, 20}, 3, {17, 3}, 300},
  };
  for (const Case& c : cases) {
    SnakeGame game = game_with_body(20, 30, body_without(c.free_a, c.free_b), Direction::Right, {0, 0});
    game.rng = GameRng::from_seed(c.seed);
    place_food(game);
    EXPECT_EQ(game.food, c.food) << c.seed;
    EXPECT_EQ(game.rng, advanced(c.seed, c.draws)) << c.seed;
  }
}

TEST(SnakeGame, FullBoardKeepsTheFoodWhereItWas) {
  // Eating the last free cell: the food stays on the cell just eaten.
  SnakeGame game = game_with_body(2, 2, {{0, 0}, {0, 1}, {1, 1}}, Direction::Right, {1, 0}, true);
  const GameRng before = game.rng;
  EXPECT_EQ(step_game(game), StepOutcome::Ate);
  EXPECT_EQ(game.food, (Cell{1, 0}));
  EXPECT_EQ(game.head(), (Cell{1, 0}));
  EXPECT_EQ(game.rng, before);
}

TEST(SnakeGame, RestartContinuesTheRandomSequence) {
  SnakeGame game = new_game(20, 30, 1337, true);
  step_absolute(game, Direction::Up);
  step_absolute(game, Direction::Up);
  game.dead = true;
  GameRng expected = game.rng;
  restart_game(game);
  EXPECT_EQ(body_cells(game), (std::vector<Cell>{{10, 15}, {9, 15}, {8, 15}}));
  EXPECT_EQ(game.direction, Direction::Right);
  EXPECT_EQ(game.steps, 0);
  EXPECT_FALSE(game.dead);
  EXPECT_TRUE(game.walls);
  const int32_t x = expected.next_below(20);
  const int32_t y = expected.next_below(30);
  EXPECT_EQ(game.food, (Cell{x, y}));
  EXPECT_NE(game.food, new_game(20, 30, 1337, true).food);
}

TEST(SnakeGame, StepRules) {
  struct Case {
    const char* name;
    SnakeGame game;
    StepOutcome outcome;
    std::vector<Cell> body;  // after the move
    int32_t steps, energy, score;
  };
  const std::vector<Cell> row = {{2, 0}, {1, 0}, {0, 0}};
  auto with_energy = [](SnakeGame g, int32_t energy) {
    g.energy = energy;
    return g;
  };
  const Case cases[] = {
      {"walls on: leaving the board kills, steps and energy untouched",
       game_with_body(3, 3, row, Direction::Right, {1, 2}, true), StepOutcome::Died, row, 0, 180, 0},
      {"walls off: the head comes back on the opposite edge",
       game_with_body(3, 3, row, Direction::Right, {1, 2}, false),
       StepOutcome::Moved,
       {{0, 0}, {2, 0}, {1, 0}},
       1,
       179,
       0},
      {"walls off: leaving the top comes back at the bottom",
       game_with_body(3, 3, row, Direction::Up, {1, 2}, false),
       StepOutcome::Moved,
       {{2, 2}, {2, 0}, {1, 0}},
       1,
       179,
       0},
      {"the tail's cell is free when the move does not eat",
       game_with_body(2, 2, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, Direction::Right, {0, 0}, true),
       StepOutcome::Moved,
       {{1, 0}, {0, 0}, {0, 1}, {1, 1}},
       1,
       179,
       0},
      {"the tail's cell is taken when the move eats",
       game_with_body(3, 2, {{0, 0}, {0, 1}, {1, 1}, {1, 0}}, Direction::Right, {1, 0}, true),
       StepOutcome::Died,
       {{0, 0}, {0, 1}, {1, 1}, {1, 0}},
       1,
       179,
       0},
      {"running into the body kills",
       game_with_body(3, 3, {{1, 1}, {1, 0}, {0, 0}, {0, 1}}, Direction::Up, {2, 2}),
       StepOutcome::Died,
       {{1, 1}, {1, 0}, {0, 0}, {0, 1}},
       1,
       179,
       0},
      {"energy 1 onto the food starves before it eats",
       with_energy(game_with_body(5, 1, row, Direction::Right, {3, 0}, true), 1), StepOutcome::Died, row, 1,
       0, 0},
      {"eating with energy 500 caps at 550",
       with_energy(game_with_body(5, 1, row, Direction::Right, {3, 0}, true), 500),
       StepOutcome::Ate,
       {{3, 0}, {2, 0}, {1, 0}, {0, 0}},
       1,
       550,
       1},
      {"eating with energy 100 gains 140",
       with_energy(game_with_body(5, 1, row, Direction::Right, {3, 0}, true), 100),
       StepOutcome::Ate,
       {{3, 0}, {2, 0}, {1, 0}, {0, 0}},
       1,
       239,
       1},
  };
  for (const Case& c : cases) {
    SnakeGame game = c.game;
    EXPECT_EQ(step_game(game), c.outcome) << c.name;
    EXPECT_EQ(game.dead, c.outcome == StepOutcome::Died) << c.name;
    EXPECT_EQ(body_cells(game), c.body) << c.name;
    EXPECT_EQ(game.steps, c.steps) << c.name;
    EXPECT_EQ(game.energy, c.energy) << c.name;
    EXPECT_EQ(game.score, c.score) << c.name;
  }
}

TEST(SnakeGame, AbsoluteAndRelativeSteps) {
  struct Case {
    Direction current;
    Direction requested;
    Direction taken;
  };
  const Case absolute[] = {
      {Direction::Up, Direction::Down, Direction::Up},
      {Direction::Down, Direction::Up, Direction::Down},
      {Direction::Right, Direction::Left, Direction::Right},
      {Direction::Left, Direction::Right, Direction::Left},
      {Direction::Up, Direction::Left, Direction::Left},
      {Direction::Right, Direction::Right, Direction::Right},
  };
  for (const Case& c : absolute) {
    // A snake of one cell (three on the same cell) can head any way.
    SnakeGame game = game_with_body(9, 9, {{4, 4}, {4, 4}, {4, 4}}, c.current, {0, 0});
    step_absolute(game, c.requested);
    EXPECT_EQ(game.direction, c.taken);
    EXPECT_EQ(game.head(), moved(Cell{4, 4}, c.taken));
  }
  const std::pair<Action, Direction> relative[] = {
      {Action::Straight, Direction::Right},
      {Action::TurnLeft, Direction::Up},
      {Action::TurnRight, Direction::Down},
      {static_cast<Action>(7), Direction::Right},
  };
  for (const auto& [action, taken] : relative) {
    SnakeGame game = new_game(9, 9, 3, false);
    step_relative(game, action);
    EXPECT_EQ(game.direction, taken);
  }
  EXPECT_EQ(turned(Direction::Up, Action::TurnLeft), Direction::Left);
  EXPECT_EQ(turned(Direction::Left, Action::TurnRight), Direction::Up);
}

TEST(SnakeGame, ADeadGameStillMoves) {
  SnakeGame game = new_game(20, 30, 1337, true);
  game.dead = true;
  EXPECT_EQ(step_game(game), StepOutcome::Moved);
  EXPECT_TRUE(game.dead);
  EXPECT_EQ(game.head(), (Cell{11, 15}));
}

}  // namespace
}  // namespace zelpor::snake
