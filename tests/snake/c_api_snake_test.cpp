// The game's functions of the embedding interface, driven from outside: this
// program links only libzelpor_engine.so. The game state is process-wide, so
// what needs a fresh engine runs in a child process of this program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/c_api.h"
#include "genome_hash.h"
#include "support/own_process.h"

namespace {

constexpr const char* kChildFlag = "--snake-child";
constexpr int kGenome = 899;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct State {
  int head_x = -1, head_y = -1, food_x = -1, food_y = -1, score = -1, generation = -1;
  float best = -1.0f;
  int dead = -1;
};

State state() {
  State s;
  EXPECT_EQ(
      SnakeGetState(&s.head_x, &s.head_y, &s.food_x, &s.food_y, &s.score, &s.generation, &s.best, &s.dead),
      1);
  return s;
}

std::vector<int> body() {
  std::vector<int> cells(2 * 700, -7);
  const int n = SnakeGetBody(cells.data(), 700);
  cells.resize(2 * static_cast<std::size_t>(n));
  return cells;
}

std::vector<float> best_genome() {
  std::vector<float> g(kGenome);
  EXPECT_EQ(SnakeGetBestGenome(g.data(), kGenome), kGenome);
  return g;
}

uint64_t best_genome_hash() {
  const std::vector<float> g = best_genome();
  return zelpor::snake::testing::genome_hash(g.data(), g.size());
}

// ---- Child scenarios: each prints one line from a fresh engine ----

void print_fresh_state() {
  const State s = state();
  const std::vector<float> g = best_genome();
  int set = 0;
  for (float w : g) set += w != 0.0f;
  std::string cells;
  for (int v : body()) cells += std::to_string(v) + ",";
  std::printf(
      "head=%d,%d food=%d,%d score=%d generation=%d best=%.1f dead=%d walls=%d ai=%d "
      "body=%s genome=%d/%.1f/%.9g\n",
      s.head_x, s.head_y, s.food_x, s.food_y, s.score, s.generation, s.best, s.dead, SnakeGetWalls(),
      SnakeAiDirection(), cells.c_str(), set, g[0], g[896]);
}

// One generation of the engine's own trainer on a 6 x 6 board.
void print_one_generation() {
  SnakeNewGame(6, 6);
  const int generation = SnakeEvolveOnce();
  std::printf("generation=%d best=%.1f genome=%llu\n", generation, state().best,
              static_cast<unsigned long long>(best_genome_hash()));
}

// Three generations from a random population of 20 at a mutation rate.
void print_training_at_rate(const char* rate) {
  SnakeNewGame(5, 5);
  SnakeSetPopulationSize(20);
  SnakeInitPopulation(0);
  EXPECT_EQ(SnakeSetMutationRate(std::strtof(rate, nullptr)), 1);
  SnakeTrain(3);
  std::printf("best=%.1f genome=%llu\n", state().best, static_cast<unsigned long long>(best_genome_hash()));
}

std::string run_child(const std::string& args, bool one_processor = false) {
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {};
  std::string command = one_processor ? "taskset -c 0 '" : "'";
  command.append(self).append("' ").append(kChildFlag).append(" ").append(args);
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[512];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// ---- A fresh engine ----

TEST(SnakeInterface, FirstGameAndTrainerOfAFreshEngine) {
  // 20 x 30 wrapping board seeded 1337: food at (7, 17), which the player
  // approaches by turning down first (direction 2). The trainer starts at
  // generation 250 with best fitness 250000 and the seed genome (50 weights
  // set, the first 8, Straight's bias 0.6).
  EXPECT_EQ(run_child("fresh"),
            "head=10,15 food=7,17 score=0 generation=250 best=250000.0 dead=0 walls=0 ai=2 "
            "body=10,15,9,15,8,15, genome=50/8.0/0.600000024\n");
}

TEST(SnakeInterface, OneGenerationIsTheSameOnEveryRunAndWorkerCount) {
  // Genome 38 of the first population clears the 6 x 6 board (33 pieces of
  // food in 278 moves) and becomes the best genome.
  const std::string expected = "generation=251 best=577778.0 genome=8132820475561050097\n";
  EXPECT_EQ(run_child("generation"), expected);
  EXPECT_EQ(run_child("generation"), expected);
  EXPECT_EQ(run_child("generation", true), expected);  // one worker
}

TEST(SnakeInterface, MutationRateIsClamped) {
  struct Case {
    const char* rate;
    const char* same_as;
  };
  const Case cases[] = {
      {"-1", "0.01"}, {"0", "0.01"}, {"0.005", "0.01"}, {"-inf", "0.01"},
      {"0.5", "0.3"}, {"1", "0.3"},  {"100", "0.3"},    {"inf", "0.3"},
  };
  const std::string low = run_child("rate 0.01");
  const std::string high = run_child("rate 0.3");
  const std::string nan = run_child("rate nan");
  ASSERT_FALSE(low.empty());
  EXPECT_NE(low, high);
  // A rate that is not a number passes the clamp and mutates nothing.
  EXPECT_NE(nan, low);
  EXPECT_NE(nan, high);
  EXPECT_EQ(run_child("rate nan"), nan);
  for (const Case& c : cases)
    EXPECT_EQ(run_child(std::string("rate ") + c.rate), std::string(c.same_as) == "0.01" ? low : high)
        << c.rate;
  EXPECT_NE(run_child("rate 0.1"), low);
}

// ---- Refusals and bounds ----

TEST(SnakeInterface, BestGenomeBuffers) {
  std::vector<float> buffer(1000, -9.0f);
  struct Get {
    bool null;
    int capacity;
    int result;
  };
  const Get gets[] = {{true, 899, 0}, {false, 898, 0},     {false, 0, 0},
                      {false, -1, 0}, {false, INT_MIN, 0}, {true, 0, 0}};
  for (const Get& g : gets) {
    EXPECT_EQ(SnakeGetBestGenome(g.null ? nullptr : buffer.data(), g.capacity), g.result) << g.capacity;
    EXPECT_EQ(buffer[0], -9.0f);
  }
  EXPECT_EQ(SnakeGetBestGenome(buffer.data(), 1000), kGenome);
  EXPECT_EQ(buffer[kGenome], -9.0f);  // exactly 899 values

  const float best_before = state().best;
  std::vector<float> other(900);
  for (int i = 0; i < 900; ++i) other[i] = static_cast<float>(i) * 0.25f;
  const std::vector<float> original(buffer.begin(), buffer.begin() + kGenome);
  struct Set {
    bool null;
    int count;
    int result;
  };
  const Set sets[] = {{true, 899, 0}, {false, 898, 0}, {false, 0, 0}, {false, -1, 0}, {false, INT_MIN, 0}};
  for (const Set& s : sets) {
    EXPECT_EQ(SnakeSetBestGenome(s.null ? nullptr : other.data(), s.count), s.result) << s.count;
    EXPECT_EQ(best_genome(), original);
  }
  EXPECT_EQ(SnakeSetBestGenome(other.data(), 900), 1);  // reads the first 899
  EXPECT_EQ(best_genome(), std::vector<float>(other.begin(), other.begin() + kGenome));
  EXPECT_EQ(state().best, best_before);
  EXPECT_EQ(SnakeSetBestGenome(original.data(), kGenome), 1);
  EXPECT_EQ(best_genome(), original);
}

TEST(SnakeInterface, BodyAndStateBuffers) {
  ASSERT_EQ(SnakeNewGame(20, 30), 1);
  std::vector<int> cells(10, -7);
  struct Case {
    bool null;
    int capacity;
    int result;
  };
  const Case cases[] = {{true, 3, 0},  {false, 0, 0}, {false, -1, 0}, {false, INT_MIN, 0},
                        {false, 1, 1}, {false, 2, 2}, {false, 3, 3},  {false, 5, 3}};
  for (const Case& c : cases) {
    std::fill(cells.begin(), cells.end(), -7);
    EXPECT_EQ(SnakeGetBody(c.null ? nullptr : cells.data(), c.capacity), c.result) << c.capacity;
    const std::vector<int> all = {10, 15, 9, 15, 8, 15};
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(cells[i], i < 2 * c.result ? all[i] : -7) << c.capacity << " " << i;
  }
  // Every null pointer is skipped.
  EXPECT_EQ(SnakeGetState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  int food_y = -1;
  float best = -1.0f;
  EXPECT_EQ(SnakeGetState(nullptr, nullptr, nullptr, &food_y, nullptr, nullptr, &best, nullptr), 1);
  EXPECT_EQ(food_y, 3);
  EXPECT_EQ(best, state().best);
}

TEST(SnakeInterface, NewGameSizes) {
  ASSERT_EQ(SnakeSetWalls(0), 1);
  struct Case {
    int width, height;
    int result;
    int head_x, head_y;  // of the game afterwards
  };
  const Case cases[] = {
      {20, 30, 1, 10, 15},           {0, 0, 1, 10, 15},  // the defaults
      {-3, INT_MIN, 1, 10, 15},      {600, 1, 1, 300, 0},
      {1, 600, 1, 0, 300},           {24, 25, 1, 12, 12},  // 600 cells
      {25, 25, 0, 12, 12},                                 // refused: the previous game stays
      {601, 1, 0, 12, 12},           {0, 31, 0, 12, 12},   // 20 x 31
      {INT_MAX, INT_MAX, 0, 12, 12}, {INT_MAX, 0, 0, 12, 12},
      {INT_MIN, 1, 1, 10, 0},        {2, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnakeNewGame(c.width, c.height), c.result) << c.width << "x" << c.height;
    const State s = state();
    EXPECT_EQ(s.head_x, c.head_x) << c.width << "x" << c.height;
    EXPECT_EQ(s.head_y, c.head_y) << c.width << "x" << c.height;
  }
  // Every new game starts from the same seed: food at (1, 3) on 20 x 30.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(SnakeNewGame(20, 30), 1);
    const State s = state();
    EXPECT_EQ(s.food_x, 1);
    EXPECT_EQ(s.food_y, 3);
    EXPECT_EQ(s.score, 0);
    EXPECT_EQ(s.dead, 0);
  }
}

TEST(SnakeInterface, PopulationSizeIsClamped) {
  const std::pair<uint32_t, int> cases[] = {
      {0, 20}, {19, 20}, {20, 20}, {21, 21}, {499, 499}, {500, 500}, {501, 500}, {0xFFFFFFFFu, 500}, {50, 50},
  };
  for (const auto& [count, size] : cases) EXPECT_EQ(SnakeSetPopulationSize(count), size) << count;
}

TEST(SnakeInterface, ManualStepsAndDirections) {
  ASSERT_EQ(SnakeSetWalls(0), 1);
  ASSERT_EQ(SnakeNewGame(20, 30), 1);  // head (10, 15), heading right
  struct Case {
    uint32_t direction;
    int head_x, head_y;
  };
  const Case cases[] = {
      {0, 10, 14},  // up
      {2, 10, 13},  // down while moving up: keeps moving up
      {7, 10, 12},  // 4 or more reads as up
      {1, 11, 12},  // right
      {3, 12, 12},  // left while moving right: keeps moving right
      {0xFFFFFFFFu, 12, 11}, {4, 12, 10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnakeStep(c.direction, 0), 0) << c.direction;
    const State s = state();
    EXPECT_EQ(s.head_x, c.head_x) << c.direction;
    EXPECT_EQ(s.head_y, c.head_y) << c.direction;
  }
}

TEST(SnakeInterface, WallsDeathAndRestart) {
  EXPECT_EQ(SnakeSetWalls(5), 1);
  EXPECT_EQ(SnakeGetWalls(), 1);
  ASSERT_EQ(SnakeNewGame(20, 30), 1);
  EXPECT_EQ(SnakeGetWalls(), 1);  // a new game keeps the walls
  for (int i = 0; i < 15; ++i) ASSERT_EQ(SnakeStep(0, 0), 0) << i;
  EXPECT_EQ(state().head_y, 0);
  EXPECT_EQ(SnakeStep(0, 0), 2);  // off the top edge
  EXPECT_EQ(state().dead, 1);
  EXPECT_EQ(SnakeStep(0, 0), 2);
  // A finished game still moves when stepped; it stays finished.
  EXPECT_EQ(SnakeSetWalls(0), 1);
  EXPECT_EQ(SnakeStep(0, 0), 0);
  State s = state();
  EXPECT_EQ(s.head_y, 29);
  EXPECT_EQ(s.dead, 1);
  EXPECT_EQ(SnakeSetWalls(1), 1);
  EXPECT_EQ(SnakeRestart(), 1);
  s = state();
  EXPECT_EQ(s.head_x, 10);
  EXPECT_EQ(s.head_y, 15);
  EXPECT_EQ(s.dead, 0);
  EXPECT_EQ(SnakeGetWalls(), 1);
  EXPECT_EQ(body(), (std::vector<int>{10, 15, 9, 15, 8, 15}));
  EXPECT_EQ(SnakeSetWalls(0), 1);
  EXPECT_EQ(SnakeGetWalls(), 0);
}

TEST(SnakeInterface, PlayerStepsFollowTheAdvice) {
  ASSERT_EQ(SnakeSetWalls(0), 1);
  ASSERT_EQ(SnakeNewGame(10, 10), 1);
  int moves = 0;
  while (state().dead == 0 && moves < 3000) {
    const int advised = SnakeAiDirection();
    ASSERT_GE(advised, 0);
    ASSERT_LE(advised, 3);
    const State before = state();
    const int outcome = SnakeStep(99, 1);  // the direction is ignored
    ASSERT_GE(outcome, 0);
    ASSERT_LE(outcome, 2);
    if (outcome != 2) {
      const int dx[] = {0, 1, 0, -1};
      const int dy[] = {-1, 0, 1, 0};
      const State after = state();
      EXPECT_EQ(after.head_x, (before.head_x + dx[advised] + 10) % 10);
      EXPECT_EQ(after.head_y, (before.head_y + dy[advised] + 10) % 10);
    }
    ++moves;
  }
  EXPECT_GT(state().score, 10);
}

TEST(SnakeInterface, GenomeOfNonNumbersStillPlays) {
  std::vector<float> saved = best_genome();
  const std::vector<float> nan(kGenome, kNaN);
  ASSERT_EQ(SnakeSetBestGenome(nan.data(), kGenome), 1);
  ASSERT_EQ(SnakeNewGame(6, 6), 1);
  for (int i = 0; i < 50; ++i) {
    const int d = SnakeAiDirection();
    EXPECT_TRUE(d >= 0 && d <= 3) << d;
    const int outcome = SnakeStep(0, 1);
    EXPECT_TRUE(outcome >= 0 && outcome <= 2) << outcome;
  }
  const std::vector<float> inf(kGenome, -kInf);
  ASSERT_EQ(SnakeSetBestGenome(inf.data(), kGenome), 1);
  EXPECT_TRUE(SnakeAiDirection() >= 0 && SnakeAiDirection() <= 3);
  ASSERT_EQ(SnakeSetBestGenome(saved.data(), kGenome), 1);
}

TEST(SnakeInterface, TrainingCountsAndPopulationResets) {
  ASSERT_EQ(SnakeNewGame(3, 3), 1);
  ASSERT_EQ(SnakeSetPopulationSize(20), 20);
  ASSERT_EQ(SnakeInitPopulation(1), 1);
  EXPECT_EQ(state().generation, 250);
  EXPECT_EQ(state().best, 250000.0f);
  struct Case {
    int count;
    int generation;  // afterwards
  };
  const Case cases[] = {{0, 251}, {-5, 252}, {1, 253}, {INT_MIN, 254}, {500, 354}, {100, 454}, {2, 456}};
  for (const Case& c : cases) EXPECT_EQ(SnakeTrain(c.count), c.generation) << c.count;
  EXPECT_EQ(SnakeEvolveOnce(), 457);
  EXPECT_EQ(state().generation, 457);
  // The seed genome stays best: no 3 x 3 game comes near 250000.
  EXPECT_EQ(state().best, 250000.0f);

  ASSERT_EQ(SnakeInitPopulation(0), 1);
  EXPECT_EQ(state().generation, 1);
  EXPECT_EQ(state().best, 0.0f);
  EXPECT_EQ(SnakeEvolveOnce(), 2);
  EXPECT_GT(state().best, 0.0f);          // any game beats 0
  ASSERT_EQ(SnakeInitPopulation(-3), 1);  // any non-zero value seeds
  EXPECT_EQ(state().generation, 250);
  EXPECT_EQ(state().best, 250000.0f);
}

TEST(SnakeInterface, CallsFromManyThreadsAtOnce) {
  ASSERT_EQ(SnakeNewGame(6, 6), 1);
  ASSERT_EQ(SnakeSetPopulationSize(20), 20);
  std::vector<std::thread> threads;
  threads.emplace_back([] {
    for (int i = 0; i < 3; ++i) EXPECT_GT(SnakeTrain(2), 0);
  });
  threads.emplace_back([] {
    for (int i = 0; i < 300; ++i) {
      const int outcome = SnakeStep(static_cast<uint32_t>(i % 5), i % 3 == 0);
      EXPECT_TRUE(outcome >= 0 && outcome <= 2);
      if (state().dead == 1) {
        EXPECT_EQ(SnakeRestart(), 1);
      }
    }
  });
  threads.emplace_back([] {
    std::vector<int> cells(2 * 40);
    std::vector<float> genome(kGenome);
    for (int i = 0; i < 300; ++i) {
      EXPECT_GE(SnakeGetBody(cells.data(), 40), 3);
      EXPECT_EQ(SnakeGetBestGenome(genome.data(), kGenome), kGenome);
      EXPECT_TRUE(SnakeAiDirection() >= 0);
      EXPECT_EQ(SnakeSetMutationRate(0.05f), 1);
      SnakeGetWalls();
    }
  });
  threads.emplace_back([] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(SnakeSetPopulationSize(20 + i % 3), 20 + i % 3);
      EXPECT_EQ(SnakeNewGame(6, 6), 1);
    }
  });
  for (auto& t : threads) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], kChildFlag) == 0) {
    const std::string scenario = argv[2];
    if (scenario == "fresh") print_fresh_state();
    if (scenario == "generation") print_one_generation();
    if (scenario == "rate" && argc == 4) print_training_at_rate(argv[3]);
    return 0;
  }
  return zelpor::test::run_each_test_in_own_process(argc, argv);
}
