#include "snake/trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "runtime/work_pool.h"
#include "snake_fixtures.h"

namespace zelpor::snake {
namespace {

using testing::genome_hash;

GameRng advanced(GameRng rng, int draws) {
  for (int i = 0; i < draws; ++i) rng.next_u64();
  return rng;
}

bool is_bias_index(std::size_t i) { return (i >= kB1 && i < kW2) || i >= kB2; }

// Noise of at most 0.03, give or take the rounding of the sum.
constexpr float kJitterBound = 0.03f + 1e-6f;

TEST(SnakeTrainer, SeedGenome) {
  std::size_t set = 0;
  for (float w : SEED_GENOME) set += w != 0.0f;
  EXPECT_EQ(set, 50u);
  struct Entry {
    std::size_t index;
    float value;
  };
  const Entry entries[] = {
      {24 * 0 + 0, 8.0f},   {24 * 3 + 3, 5.0f},     {24 * 6 + 16, 3.5f},
      {24 * 12 + 23, 5.0f}, {24 * 13 + 7, 4.0f},    {24 * 14 + 13, 3.5f},
      {24 * 15 + 9, 3.5f},  {24 * 16 + 1, 4.0f},    {24 * 17 + 2, 4.0f},
      {kB1 + 16, -2.5f},    {kB1 + 17, -2.5f},      {kW2 + 0, -20.0f},
      {kW2 + 13, -6.0f},    {kW2 + 32 + 4, 7.0f},   {kW2 + 32 + 17, 10.0f},
      {kW2 + 64 + 5, 7.0f}, {kW2 + 64 + 16, 10.0f}, {kW2 + 64 + 15, -4.0f},
      {kB2, 0.6f},          {kB2 + 1, 0.0f},
  };
  for (const Entry& e : entries) EXPECT_EQ(SEED_GENOME[e.index], e.value) << e.index;
}

TEST(SnakeTrainer, FitnessOfOneGame) {
  EXPECT_EQ(fitness_of(3, 200), 7700.0f);
  EXPECT_EQ(fitness_of(0, 180), 180.0f);
  // Generation 0, index 0 plays the board seeded 7: the seed genome eats 31
  // times in 752 moves there.
  const FitnessRecord r = evaluate_fitness(SEED_GENOME, 0, 0, 6, 6, false);
  EXPECT_EQ(r.index, 0u);
  EXPECT_EQ(r.fitness, fitness_of(31, 752));
  const FitnessRecord again = evaluate_fitness(SEED_GENOME, 0, 0, 6, 6, false);
  EXPECT_EQ(again.fitness, r.fitness);
  // Index 2 of generation 250 plays the board seeded 250 * 100003 + 2 * 1013 + 7.
  SnakeGame game = new_game(6, 6, 250 * 100003 + 2 * 1013 + 7, false);
  while (!game.dead) step_relative(game, decide_action(game, SEED_GENOME));
  EXPECT_EQ(evaluate_fitness(SEED_GENOME, 250, 2, 6, 6, false).fitness, fitness_of(game.score, game.steps));
}

TEST(SnakeTrainer, GenomeDraws) {
  const GameRng start = GameRng::from_seed(11);

  GameRng rng = start;
  const Genome random = random_genome(rng);
  EXPECT_EQ(rng, advanced(start, 899));
  for (std::size_t i = 0; i < kGenomeSize; ++i) {
    const float bound = is_bias_index(i) ? 0.2f : 0.4f;
    ASSERT_GE(random[i], -bound) << i;
    ASSERT_LT(random[i], bound) << i;
  }

  rng = start;
  const Genome jittered = jittered_seed_genome(rng);
  EXPECT_EQ(rng, advanced(start, 864));
  for (std::size_t i = 0; i < kGenomeSize; ++i) {
    if (is_bias_index(i))
      ASSERT_EQ(jittered[i], SEED_GENOME[i]) << i;
    else
      ASSERT_LE(std::fabs(jittered[i] - SEED_GENOME[i]), kJitterBound) << i;
  }

  rng = start;
  const Genome child = crossover_genome(random, jittered, rng);
  EXPECT_EQ(rng, advanced(start, 899));
  for (std::size_t i = 0; i < kGenomeSize; ++i)
    ASSERT_TRUE(child[i] == random[i] || child[i] == jittered[i]) << i;
}

TEST(SnakeTrainer, MutationRates) {
  const GameRng start = GameRng::from_seed(5);
  struct Case {
    float rate;
    int draws;  // one per entry, two per mutated entry
    std::size_t mutated;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 899, 0},
      {0.0f, 899, 0},
      {1.0f, 2 * 899, 899},
  };
  for (const Case& c : cases) {
    Genome g = SEED_GENOME;
    GameRng rng = start;
    mutate_genome(g, c.rate, 0.15f, rng);
    EXPECT_EQ(rng, advanced(start, c.draws)) << c.rate;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < kGenomeSize; ++i) {
      ASSERT_LE(std::fabs(g[i] - SEED_GENOME[i]), 0.15f + 1e-5f) << i;
      changed += g[i] != SEED_GENOME[i];
    }
    EXPECT_EQ(changed, c.mutated) << c.rate;
  }
  // At the default rate about 36 of the 899 entries of a child mutate.
  GameRng rng = start;
  std::size_t changed = 0;
  constexpr int kChildren = 200;
  for (int n = 0; n < kChildren; ++n) {
    Genome g = SEED_GENOME;
    mutate_genome(g, kDefaultMutationRate, kMutationMagnitude, rng);
    for (std::size_t i = 0; i < kGenomeSize; ++i) changed += g[i] != SEED_GENOME[i];
  }
  EXPECT_NEAR(static_cast<double>(changed) / kChildren, 36.0, 3.0);
}

TEST(SnakeTrainer, BuildAndInitPopulation) {
  const SnakeTrainer t = build_population(50, 4242);
  ASSERT_EQ(t.population.size(), 50u);
  EXPECT_EQ(t.population[0], SEED_GENOME);
  EXPECT_EQ(t.best_genome, SEED_GENOME);
  EXPECT_EQ(t.generation, 250u);
  EXPECT_EQ(t.best_fitness, 250000.0f);
  EXPECT_EQ(t.mutation_rate, 0.04f);
  EXPECT_EQ(t.rng, advanced(GameRng::from_seed(4242), 49 * 864));
  GameRng jitter = GameRng::from_seed(4242);
  EXPECT_EQ(t.population[1], jittered_seed_genome(jitter));

  SnakeTrainer random = t;
  random.mutation_rate = 0.2f;
  init_population(random, false);
  EXPECT_EQ(random.generation, 1u);
  EXPECT_EQ(random.best_fitness, 0.0f);
  EXPECT_EQ(random.best_genome, random.population[0]);
  EXPECT_EQ(random.population.size(), 50u);
  EXPECT_EQ(random.mutation_rate, 0.2f);
  EXPECT_EQ(random.rng, t.rng);
  GameRng local = GameRng::from_seed(1337);
  EXPECT_EQ(random.population[0], random_genome(local));
  SnakeTrainer again = random;
  init_population(again, false);
  EXPECT_EQ(again.population, random.population);

  init_population(random, true);
  EXPECT_EQ(random.generation, 250u);
  EXPECT_EQ(random.best_fitness, 250000.0f);
  EXPECT_EQ(random.population[0], SEED_GENOME);
  EXPECT_EQ(random.best_genome, SEED_GENOME);
  for (std::size_t g = 1; g < random.population.size(); ++g)
    for (std::size_t i = 0; i < kGenomeSize; ++i) {
      if (is_bias_index(i))
        ASSERT_EQ(random.population[g][i], SEED_GENOME[i]);
      else
        ASSERT_LE(std::fabs(random.population[g][i] - SEED_GENOME[i]), kJitterBound);
    }
}

TEST(SnakeTrainer, ResizePopulation) {
  SnakeTrainer t = build_population(50, 4242);
  t.best_genome = t.population[7];
  const SnakeTrainer before = t;
  EXPECT_EQ(resize_population(t, 50), 50u);  // the same size draws nothing
  EXPECT_EQ(t.population, before.population);
  EXPECT_EQ(resize_population(t, 0), 20u);
  EXPECT_EQ(resize_population(t, 10), 20u);
  ASSERT_EQ(t.population.size(), 20u);
  EXPECT_TRUE(std::equal(t.population.begin(), t.population.end(), before.population.begin()));
  EXPECT_EQ(resize_population(t, 25), 25u);
  GameRng local = GameRng::from_seed(250 * 7919 + 42);
  for (std::size_t i = 20; i < 25; ++i)
    EXPECT_EQ(t.population[i], crossover_genome(t.best_genome, t.population[0], local)) << i;
  EXPECT_EQ(resize_population(t, 4000000000u), 500u);
  EXPECT_EQ(t.population.size(), 500u);
  EXPECT_EQ(t.generation, before.generation);
  EXPECT_EQ(t.best_genome, before.best_genome);
  EXPECT_EQ(t.best_fitness, before.best_fitness);
  EXPECT_EQ(t.rng, before.rng);
}

TEST(SnakeTrainer, TournamentTiesKeepTheFirstPick) {
  SnakeTrainer t = build_population(20, 1);
  std::vector<FitnessRecord> ranked;
  for (uint64_t i = 0; i < 20; ++i) ranked.push_back({19 - i, 5.0f});
  GameRng expected = t.rng;
  const int32_t first = expected.next_below(20);
  for (int i = 0; i < 4; ++i) expected.next_below(20);
  EXPECT_EQ(tournament_select(t, ranked), 19u - static_cast<uint64_t>(first));
  EXPECT_EQ(t.rng, expected);
}

TEST(SnakeTrainer, EvolveKeepsTheElitesFirst) {
  rt::WorkPool pool(2);
  for (std::size_t size : {20u, 30u}) {
    SnakeTrainer t = build_population(size, 9);
    init_population(t, false);
    const std::vector<Genome> before = t.population;
    std::vector<FitnessRecord> ranked;
    for (std::size_t i = 0; i < size; ++i)
      ranked.push_back(evaluate_fitness(before[i], t.generation, i, 6, 6, false));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.fitness > b.fitness; });
    evolve_generation(t, 6, 6, false, pool);
    ASSERT_EQ(t.population.size(), size);
    EXPECT_EQ(t.generation, 2u);
    EXPECT_EQ(t.best_fitness, ranked[0].fitness);
    EXPECT_EQ(t.best_genome, before[ranked[0].index]);
    const std::size_t elite = size == 20 ? 2 : 3;
    for (std::size_t e = 0; e < elite; ++e) EXPECT_EQ(t.population[e], before[ranked[e].index]);
    // The first child is bred, not copied.
    EXPECT_EQ(std::count(before.begin(), before.end(), t.population[elite]), 0);
  }
}

// The first of a tournament's five picks, which wins among tied records.
std::size_t first_of_five_picks(GameRng& rng, std::size_t records) {
  const auto first = static_cast<std::size_t>(rng.next_below(static_cast<int32_t>(records)));
  for (int pick = 1; pick < 5; ++pick) rng.next_below(static_cast<int32_t>(records));
  return first;
}

TEST(SnakeTrainer, TiedFitnessKeepsPopulationOrder) {
  // On a 1 x 1 board with walls every game dies at its first move, so every
  // genome scores 0. Ranked in population order, the elites are the first
  // genomes and each tournament's first pick names a genome by its place.
  rt::WorkPool pool(2);
  for (std::size_t size : {17u, 18u, 19u, 20u}) {
    SnakeTrainer t = build_population(size, 5);
    const std::vector<Genome> before = t.population;
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ(evaluate_fitness(before[i], t.generation, i, 1, 1, true).fitness, 0.0f) << i;
    GameRng rng = t.rng;
    evolve_generation(t, 1, 1, true, pool);
    ASSERT_EQ(t.population.size(), size);
    EXPECT_EQ(t.population[0], before[0]) << size;
    EXPECT_EQ(t.population[1], before[1]) << size;
    for (std::size_t i = 2; i < size; ++i) {
      const std::size_t p1 = first_of_five_picks(rng, size);
      const std::size_t p2 = first_of_five_picks(rng, size);
      Genome child = crossover_genome(before[p1], before[p2], rng);
      mutate_genome(child, t.mutation_rate, kMutationMagnitude, rng);
      EXPECT_EQ(t.population[i], child) << size << " child " << i;
    }
    EXPECT_EQ(t.rng, rng);
  }
}

TEST(SnakeTrainer, SeedGenomeStaysBestBelowItsFitness) {
  // On a 3 x 3 board no game comes near 250000.
  rt::WorkPool pool(2);
  SnakeTrainer t = build_population(50, 4242);
  evolve_generation(t, 3, 3, true, pool);
  EXPECT_EQ(t.best_genome, SEED_GENOME);
  EXPECT_EQ(t.best_fitness, 250000.0f);
  EXPECT_EQ(t.generation, 251u);
}

TEST(SnakeTrainer, AGenerationIsTheSameOnOneAndEightThreads) {
  rt::WorkPool one(1);
  rt::WorkPool eight(8);
  SnakeTrainer a = build_population(50, 4242);
  SnakeTrainer b = a;
  evolve_generation(a, 6, 6, false, one);
  evolve_generation(b, 6, 6, false, eight);
  EXPECT_EQ(a.population, b.population);
  EXPECT_EQ(a.best_genome, b.best_genome);
  EXPECT_EQ(a.best_fitness, b.best_fitness);
  EXPECT_EQ(a.rng, b.rng);
  EXPECT_EQ(a.generation, 251u);
  // The same numbers on every run and build: genome 38 clears the board
  // (33 pieces of food in 278 moves) and replaces the seed genome as best.
  EXPECT_EQ(a.best_fitness, fitness_of(33, 278));
  EXPECT_EQ(a.best_genome, a.population[0]);
  EXPECT_EQ(genome_hash(a.best_genome), 8132820475561050097u);
  EXPECT_EQ(genome_hash(a.population.back()), 2749644864233642600u);
}

TEST(SnakeTrainer, GenomeCopies) {
  std::vector<float> buffer(900, -1.0f);
  EXPECT_EQ(copy_genome_out(SEED_GENOME, buffer.data(), 898), 0u);
  EXPECT_EQ(buffer[0], -1.0f);
  EXPECT_EQ(copy_genome_out(SEED_GENOME, buffer.data(), 900), 899u);
  EXPECT_EQ(buffer[0], 8.0f);
  EXPECT_EQ(buffer[899], -1.0f);
  Genome g{};
  EXPECT_FALSE(copy_genome_in(g, buffer.data(), 898));
  EXPECT_EQ(g, Genome{});
  EXPECT_TRUE(copy_genome_in(g, buffer.data(), 899));
  EXPECT_EQ(g, SEED_GENOME);
}

}  // namespace
}  // namespace zelpor::snake
