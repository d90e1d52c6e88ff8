// The neuro-evolution trainer: a genetic algorithm over the player's network
// weights. A generation scores every genome by one seeded game (in parallel
// on the work pool), ranks them, keeps the best few and breeds the rest by
// tournament, crossover and mutation. Everything is drawn from GameRng, so
// equal inputs give equal populations on every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/work_pool.h"
#include "snake/game.h"
#include "snake/player.h"

namespace zelpor::snake {

inline constexpr uint32_t kMinPopulation = 20;
inline constexpr uint32_t kMaxPopulation = 500;
inline constexpr uint64_t kSeededGeneration = 250;
inline constexpr float kSeededBestFitness = 250000.0f;
inline constexpr float kDefaultMutationRate = 0.04f;
inline constexpr float kMutationMagnitude = 0.15f;

// A hand-set genome wiring the player's features straight to its outputs.
extern const Genome SEED_GENOME;

struct FitnessRecord {
  uint64_t index = 0;  // position in the population
  float fitness = 0.0f;
};

struct SnakeTrainer {
  std::vector<Genome> population;
  uint64_t generation = kSeededGeneration;
  GameRng rng = GameRng::from_seed(0);
  float best_fitness = kSeededBestFitness;
  Genome best_genome{};
  float mutation_rate = kDefaultMutationRate;
};

// Weights uniform in [-0.4, 0.4), biases in [-0.2, 0.2).
Genome random_genome(GameRng& rng);
// SEED_GENOME with noise in [-0.03, 0.03) on every weight; biases exact.
Genome jittered_seed_genome(GameRng& rng);
void mutate_genome(Genome& genome, float rate, float magnitude, GameRng& rng);
Genome crossover_genome(const Genome& a, const Genome& b, GameRng& rng);

// One full game with the genome on a board seeded from generation and index.
FitnessRecord evaluate_fitness(const Genome& genome, uint64_t generation, uint64_t index, int32_t width,
                               int32_t height, bool walls);
// Fitness of a finished game: 500 * score^2 + 1000 * score + steps.
float fitness_of(int32_t score, int32_t steps);

void evolve_generation(SnakeTrainer& trainer, int32_t width, int32_t height, bool walls, rt::WorkPool& pool);
// Five uniform picks with replacement; a later pick must be strictly better.
uint64_t tournament_select(SnakeTrainer& trainer, const std::vector<FitnessRecord>& ranked);
// Clamps the size to [20, 500]; returns it.
uint32_t resize_population(SnakeTrainer& trainer, uint32_t requested);
SnakeTrainer build_population(std::size_t size, uint64_t seed);
void init_population(SnakeTrainer& trainer, bool seeded);

// 899 after copying the genome out, 0 for a buffer shorter than a genome.
std::size_t copy_genome_out(const Genome& genome, float* buffer, std::size_t length);
// False, copying nothing, for a buffer shorter than a genome.
bool copy_genome_in(Genome& genome, const float* buffer, std::size_t length);

}  // namespace zelpor::snake
