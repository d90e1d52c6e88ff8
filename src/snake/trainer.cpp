/*
 * Breeds network weights for the snake player: it builds or resets a population, scores it by
 * playing games and replaces it with the next generation. In evolve_generation the pool's workers
 * only read the population; ranking, selection, crossover and mutation then run on the calling
 * thread and draw from trainer.rng. Adding, dropping or reordering a draw therefore changes the
 * genomes that follow. SnakeTrainer carries the state between calls and nothing here locks it, so
 * callers must keep other threads out while it changes.
 */
#include "snake/trainer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "runtime/core_assert.h"

namespace zelpor::snake {
namespace {

constexpr std::size_t w1(std::size_t hidden, std::size_t input) { return kW1 + kInputs * hidden + input; }
constexpr std::size_t b1(std::size_t hidden) { return kB1 + hidden; }
constexpr std::size_t w2(std::size_t output, std::size_t hidden) { return kW2 + kHidden * output + hidden; }
constexpr std::size_t b2(std::size_t output) { return kB2 + output; }

bool is_bias(std::size_t i) { return (i >= kB1 && i < kW2) || i >= kB2; }

// Inputs of the player's feature vector that the seed genome reads.
enum Input : std::size_t {
  kDangerStraight = 0,
  kDangerLeft = 1,
  kDangerRight = 2,
  kFoodAhead = 3,
  kFoodRight = 4,
  kFoodLeft = 5,
  kRayAhead = 7,
  kRayRight = 9,
  kRayLeft = 13,
  kTailRight = 16,
  kTailLeft = 17,
  kSpaceStraight = 19,
  kSpaceLeft = 20,
  kSpaceRight = 21,
  kTailReachableStraight = 22,
  kTailReachableTurn = 23,
};

constexpr std::size_t kStraight = 0;
constexpr std::size_t kTurnLeft = 1;
constexpr std::size_t kTurnRight = 2;

// Entries not set here stay 0, so hidden units 18 to 31 add nothing to the seed's outputs.
constexpr Genome make_seed_genome() {
  Genome g{};
  // Hidden units 0..15 each watch one input.
  constexpr std::pair<std::size_t, float> kSingle[] = {
      {kDangerStraight, 8.0f},    {kDangerLeft, 8.0f}, {kDangerRight, 8.0f}, {kFoodAhead, 5.0f},
      {kFoodRight, 5.0f},         {kFoodLeft, 5.0f},   {kTailRight, 3.5f},   {kTailLeft, 3.5f},
      {kSpaceStraight, 4.0f},     {kSpaceLeft, 4.0f},  {kSpaceRight, 4.0f},  {kTailReachableStraight, 5.0f},
      {kTailReachableTurn, 5.0f}, {kRayAhead, 4.0f},   {kRayLeft, 3.5f},     {kRayRight, 3.5f},
  };
  // A unit's number is its position in kSingle, and the output weights below use that number: unit
  // 13 is kRayAhead, 14 kRayLeft, 15 kRayRight. Reordering the table would rewire the outputs.
  for (std::size_t unit = 0; unit < std::size(kSingle); ++unit)
    g[w1(unit, kSingle[unit].first)] = kSingle[unit].second;
  // Units 16 and 17: danger ahead together with danger on one side.
  g[w1(16, kDangerStraight)] = 4.0f;
  g[w1(16, kDangerLeft)] = 4.0f;
  // With both inputs at 1 the unit's sum is 4 + 4 - 2.5 = 5.5; with one it is 1.5, with neither
  // -2.5.
  g[b1(16)] = -2.5f;
  g[w1(17, kDangerStraight)] = 4.0f;
  g[w1(17, kDangerRight)] = 4.0f;
  g[b1(17)] = -2.5f;

  g[w2(kStraight, 0)] = -20.0f;
  g[w2(kStraight, 3)] = 6.0f;
  g[w2(kStraight, 4)] = -1.0f;
  g[w2(kStraight, 5)] = -1.0f;
  g[w2(kStraight, 8)] = 5.0f;
  g[w2(kStraight, 11)] = 6.0f;
  g[w2(kStraight, 13)] = -6.0f;
  g[b2(kStraight)] = 0.6f;

  // Food and tail units feed the turns crosswise: food to the right raises
  // TurnLeft, food to the left raises TurnRight.
  g[w2(kTurnLeft, 1)] = -20.0f;
  g[w2(kTurnLeft, 3)] = -1.5f;
  g[w2(kTurnLeft, 4)] = 7.0f;
  g[w2(kTurnLeft, 5)] = -2.0f;
  g[w2(kTurnLeft, 6)] = 3.0f;
  g[w2(kTurnLeft, 9)] = 5.0f;
  g[w2(kTurnLeft, 12)] = 3.0f;
  g[w2(kTurnLeft, 14)] = -4.0f;
  g[w2(kTurnLeft, 15)] = 2.5f;
  g[w2(kTurnLeft, 17)] = 10.0f;

  g[w2(kTurnRight, 2)] = -20.0f;
  g[w2(kTurnRight, 3)] = -1.5f;
  g[w2(kTurnRight, 4)] = -2.0f;
  g[w2(kTurnRight, 5)] = 7.0f;
  g[w2(kTurnRight, 7)] = 3.0f;
  g[w2(kTurnRight, 10)] = 5.0f;
  g[w2(kTurnRight, 12)] = 3.0f;
  g[w2(kTurnRight, 14)] = 2.5f;
  g[w2(kTurnRight, 15)] = -4.0f;
  g[w2(kTurnRight, 16)] = 10.0f;
  return g;
}

// Generation 250, index 3 gives 25000750 + 3039 + 7 = 25003796. The factors 100003 and 1013 share
// no divisor, which keeps the seeds of neighbouring generations from meeting at the population
// sizes used here.
uint64_t fitness_seed(uint64_t generation, uint64_t index) {
  return generation * 100003u + index * 1013u + 7u;
}

// A tenth from size 30 up, otherwise two, but never more than there are: 50 gives 5, 29 gives 2, 1
// gives 1.
std::size_t elite_count(std::size_t size) {
  const std::size_t tenth = size / 10;
  return std::min(tenth >= 3 ? tenth : std::size_t{2}, size);
}

}  // namespace

constinit const Genome SEED_GENOME = make_seed_genome();

Genome random_genome(GameRng& rng) {
  Genome g{};
  for (std::size_t i = 0; i < kGenomeSize; ++i) {
    const float u = rng.next_unit();
    g[i] = is_bias(i) ? u * 0.4f - 0.2f : u * 0.8f - 0.4f;
  }
  return g;
}

Genome jittered_seed_genome(GameRng& rng) {
  Genome g = SEED_GENOME;
  auto jitter = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) g[i] += rng.next_unit() * 0.06f - 0.03f;
  };
  jitter(kW1, kB1);
  jitter(kW2, kB2);
  return g;
}

// Each weight costs one draw and a mutated one a second, so the generator's later state depends on
// the rate. Rate 0 changes nothing; rate 1 shifts every entry, biases included.
void mutate_genome(Genome& genome, float rate, float magnitude, GameRng& rng) {
  for (float& weight : genome) {
    // A rate that is not a number mutates nothing.
    if (rate > rng.next_unit()) weight += rng.next_unit() * (magnitude + magnitude) - magnitude;
  }
}

Genome crossover_genome(const Genome& a, const Genome& b, GameRng& rng) {
  Genome child = a;
  for (std::size_t i = 0; i < kGenomeSize; ++i)
    if (rng.next_unit() < 0.5f) child[i] = b[i];
  return child;
}

// Score 10 after 800 steps gives 50000 + 10000 + 800 = 60800, and an eleventh point would add
// 11500, so steps mainly separate equal scores.
float fitness_of(int32_t score, int32_t steps) {
  const float s = static_cast<float>(score);
  return (s * s) * 500.0f + ((1000.0f * s) + static_cast<float>(steps));
}

FitnessRecord evaluate_fitness(const Genome& genome, uint64_t generation, uint64_t index, int32_t width,
                               int32_t height, bool walls) {
  SnakeGame game = new_game(width, height, fitness_seed(generation, index), walls);
  while (!game.dead) step_relative(game, decide_action(game, genome));
  return {index, fitness_of(game.score, game.steps)};
}

void evolve_generation(SnakeTrainer& trainer, int32_t width, int32_t height, bool walls, rt::WorkPool& pool) {
  std::vector<Genome>& population = trainer.population;
  ZELPOR_RT_ASSERT(!population.empty());
  const uint64_t generation = trainer.generation;
  std::vector<FitnessRecord> ranked = pool.map(population.size(), [&](std::size_t i) {
    return evaluate_fitness(population[i], generation, i, width, height, walls);
  });
  // A stable sort keeps tied genomes in the order map returned them, so ties do not make the
  // ranking vary between runs.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const FitnessRecord& a, const FitnessRecord& b) { return a.fitness > b.fitness; });
  // The ranked indexes refer to the old population, so the record is saved before that is
  // replaced. A tie also takes the record. Against the seeded 250000, score 22 is enough (264000),
  // while score 21 needs 8500 steps.
  if (ranked.front().fitness >= trainer.best_fitness) {
    trainer.best_fitness = ranked.front().fitness;
    trainer.best_genome = population[ranked.front().index];
  }
  std::vector<Genome> next;
  next.reserve(population.size());
  const std::size_t elite = elite_count(population.size());
  // Elites are copied unchanged and best first, so population.front() is the latest winner when
  // resize_population breeds from it.
  for (std::size_t e = 0; e < elite; ++e) next.push_back(population[ranked[e].index]);
  if (population.size() >= 3) {
    while (next.size() < population.size()) {
      // Separate statements fix the order of draws: first parent, second parent, crossover,
      // mutation.
      const uint64_t p1 = tournament_select(trainer, ranked);
      const uint64_t p2 = tournament_select(trainer, ranked);
      Genome child = crossover_genome(population[p1], population[p2], trainer.rng);
      mutate_genome(child, trainer.mutation_rate, kMutationMagnitude, trainer.rng);
      next.push_back(child);
    }
  }
  population = std::move(next);
  trainer.generation += 1;
}

// best starts below every fitness, so the first pick replaces the default winner. Picks with
// fitness 5, 9, 9 return the first 9. ranked must not be empty.
uint64_t tournament_select(SnakeTrainer& trainer, const std::vector<FitnessRecord>& ranked) {
  uint64_t winner = ranked.front().index;
  float best = -std::numeric_limits<float>::infinity();
  for (int pick = 0; pick < 5; ++pick) {
    const FitnessRecord& r = ranked[trainer.rng.next_below(static_cast<int32_t>(ranked.size()))];
    if (r.fitness > best) {
      winner = r.index;
      best = r.fitness;
    }
  }
  return winner;
}

uint32_t resize_population(SnakeTrainer& trainer, uint32_t requested) {
  const uint32_t size = std::clamp(requested, kMinPopulation, kMaxPopulation);
  std::vector<Genome>& population = trainer.population;
  if (size == population.size()) return size;
  if (size < population.size()) {
    population.resize(size);
    return size;
  }
  // A local generator leaves trainer.rng untouched, and its seed depends on the generation alone.
  // Growing needs at least one genome, since population.front() is a parent.
  GameRng local = GameRng::from_seed(trainer.generation * 7919u + 42u);
  while (population.size() < size) {
    Genome child = crossover_genome(trainer.best_genome, population.front(), local);
    population.push_back(child);
  }
  return size;
}

SnakeTrainer build_population(std::size_t size, uint64_t seed) {
  SnakeTrainer trainer;
  GameRng rng = GameRng::from_seed(seed);
  trainer.population.reserve(size);
  trainer.population.push_back(SEED_GENOME);
  while (trainer.population.size() < size) trainer.population.push_back(jittered_seed_genome(rng));
  trainer.best_genome = SEED_GENOME;
  trainer.generation = kSeededGeneration;
  trainer.best_fitness = kSeededBestFitness;
  trainer.mutation_rate = kDefaultMutationRate;
  trainer.rng = rng;
  return trainer;
}

// Refills the existing slots, leaving the population size, mutation rate and trainer.rng as they
// were. The fixed local seed makes repeated calls produce the same genomes.
void init_population(SnakeTrainer& trainer, bool seeded) {
  GameRng local = GameRng::from_seed(1337);
  std::vector<Genome>& population = trainer.population;
  for (std::size_t i = 0; i < population.size(); ++i) {
    if (seeded)
      population[i] = i == 0 ? SEED_GENOME : jittered_seed_genome(local);
    else
      population[i] = random_genome(local);
  }
  trainer.generation = seeded ? kSeededGeneration : 1;
  // Without seeding the record starts at 0, so the next generation's winner can replace
  // best_genome, which until then is just the first random genome.
  trainer.best_fitness = seeded ? kSeededBestFitness : 0.0f;
  if (!population.empty()) trainer.best_genome = population.front();
}

std::size_t copy_genome_out(const Genome& genome, float* buffer, std::size_t length) {
  if (length < kGenomeSize) return 0;
  std::memcpy(buffer, genome.data(), sizeof(float) * kGenomeSize);
  return kGenomeSize;
}

bool copy_genome_in(Genome& genome, const float* buffer, std::size_t length) {
  if (length < kGenomeSize) return false;
  std::memcpy(genome.data(), buffer, sizeof(float) * kGenomeSize);
  return true;
}

}  // namespace zelpor::snake
