// The Snake game's functions of the embedding interface. Each takes the
// shared game's lock and/or the trainer's lock for the call only; no call
// takes the game lock while it holds the trainer lock.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "engine/c_api.h"
#include "snake/player.h"
#include "snake/state.h"
#include "snake/trainer.h"

namespace zelpor::engine {
namespace {

constexpr float kMinMutationRate = 0.01f;
constexpr float kMaxMutationRate = 0.3f;
constexpr int kMaxGenerationsPerCall = 100;

// Keeps the low 32 bits of the 64-bit counter, since the interface returns an int: 4294967301
// comes out as 5, and 2147483648 comes out negative.
int low_bits(uint64_t generation) { return static_cast<int>(static_cast<uint32_t>(generation)); }

// Returns a copy, so the trainer lock is released before a caller takes the game lock to decide a
// move with the genome.
snake::Genome best_genome_copy() {
  auto& state = snake::snake_state();
  std::shared_lock lock(state.trainer_lock);
  return state.trainer.best_genome;
}

// Runs `generations` on the board of the shared game as it is now.
int train(int generations) {
  auto& state = snake::snake_state();
  int32_t width = 0;
  int32_t height = 0;
  bool walls = false;
  {
    // The board's measures are copied and the game lock released before training, so the game can
    // be played while generations run. A change of board or walls meanwhile counts from the next
    // call.
    std::shared_lock lock(state.game_lock);
    width = state.game.width;
    height = state.game.height;
    walls = state.game.walls;
  }
  // Held exclusively for the whole run, so genome reads and trainer settings wait until the last
  // generation is done.
  std::unique_lock lock(state.trainer_lock);
  for (int i = 0; i < generations; ++i)
    snake::evolve_generation(state.trainer, width, height, walls, snake::fitness_pool());
  return low_bits(state.trainer.generation);
}

}  // namespace
}  // namespace zelpor::engine

using namespace zelpor;

int SnakeGetBestGenome(float* buffer, int capacity) {
  auto& state = snake::snake_state();
  // A negative capacity has to be refused before the cast to size_t, where -1 would become the
  // largest possible value. Capacity counts floats.
  if (buffer == nullptr || capacity < 0) return 0;
  std::shared_lock lock(state.trainer_lock);
  return static_cast<int>(
      snake::copy_genome_out(state.trainer.best_genome, buffer, static_cast<std::size_t>(capacity)));
}

// Reports the direction the best genome would choose on the current board, without moving the
// snake. The action is relative to the snake's heading, and turned() makes it an absolute
// direction.
int SnakeAiDirection(void) {
  const snake::Genome genome = engine::best_genome_copy();
  auto& state = snake::snake_state();
  std::shared_lock lock(state.game_lock);
  const snake::Action action = snake::decide_action(state.game, genome);
  return static_cast<int>(snake::turned(state.game.direction, action));
}

// Capacity counts cells, not ints: each cell takes an x and a y, so the buffer needs room for 2 *
// capacity ints. With a body of 5 cells and a capacity of 3, six ints are written and 3 is
// returned.
int SnakeGetBody(int* buffer, int capacity) {
  auto& state = snake::snake_state();
  if (buffer == nullptr || capacity <= 0) return 0;
  std::shared_lock lock(state.game_lock);
  const snake::Body& body = state.game.body;
  const std::size_t cells = std::min(body.size(), static_cast<std::size_t>(capacity));
  for (std::size_t i = 0; i < cells; ++i) {
    buffer[2 * i] = body[i].x;
    buffer[2 * i + 1] = body[i].y;
  }
  return static_cast<int>(cells);
}

// Null pointers are skipped, so a caller can ask for just the values it needs.
int SnakeGetState(int* head_x, int* head_y, int* food_x, int* food_y, int* score, int* generation,
                  float* best_fitness, int* dead) {
  auto& state = snake::snake_state();
  std::shared_lock game_lock(state.game_lock);
  const snake::SnakeGame& game = state.game;
  if (head_x != nullptr) *head_x = game.head().x;
  if (head_y != nullptr) *head_y = game.head().y;
  if (food_x != nullptr) *food_x = game.food.x;
  if (food_y != nullptr) *food_y = game.food.y;
  if (score != nullptr) *score = game.score;
  if (dead != nullptr) *dead = game.dead ? 1 : 0;
  uint64_t trainer_generation = 0;
  float trainer_best = 0.0f;
  {
    // Taken while the game lock is still held. Code that needs both locks must keep this order,
    // game first and trainer second, or two calls could wait for each other.
    std::shared_lock trainer_lock(state.trainer_lock);
    trainer_generation = state.trainer.generation;
    trainer_best = state.trainer.best_fitness;
  }
  if (generation != nullptr) *generation = engine::low_bits(trainer_generation);
  if (best_fitness != nullptr) *best_fitness = trainer_best;
  return 1;
}

int SnakeGetWalls(void) {
  auto& state = snake::snake_state();
  std::shared_lock lock(state.game_lock);
  return state.game.walls ? 1 : 0;
}

int SnakeSetBestGenome(const float* genome, int count) {
  auto& state = snake::snake_state();
  if (genome == nullptr || count < 0) return 0;
  std::unique_lock lock(state.trainer_lock);
  return snake::copy_genome_in(state.trainer.best_genome, genome, static_cast<std::size_t>(count)) ? 1 : 0;
}

int SnakeNewGame(int width, int height) {
  auto& state = snake::snake_state();
  // Each side falls back to its default separately, so a width of 0 with a height of 30 keeps the
  // 30.
  if (width <= 0) width = snake::kDefaultWidth;
  if (height <= 0) height = snake::kDefaultHeight;
  // Multiplied in 64 bits because 65536 by 65536 is 4294967296, too large for an int. A refused
  // board leaves the current game as it was.
  if (static_cast<int64_t>(width) * height > snake::kMaxBoardCells) return 0;
  std::unique_lock lock(state.game_lock);
  // The walls setting is read from the old game before the assignment replaces it, so it carries
  // over. The seed is the same for each new game.
  state.game = snake::new_game(width, height, snake::kNewGameSeed, state.game.walls);
  return 1;
}

int SnakeRestart(void) {
  auto& state = snake::snake_state();
  std::unique_lock lock(state.game_lock);
  snake::restart_game(state.game);
  return 1;
}

int SnakeInitPopulation(int seeded) {
  auto& state = snake::snake_state();
  std::unique_lock lock(state.trainer_lock);
  snake::init_population(state.trainer, seeded != 0);
  return 1;
}

int SnakeSetMutationRate(float rate) {
  auto& state = snake::snake_state();
  // Comparisons rather than std::clamp: a rate that is not a number passes
  // both bounds and then mutates nothing.
  if (rate < engine::kMinMutationRate) rate = engine::kMinMutationRate;
  if (rate > engine::kMaxMutationRate) rate = engine::kMaxMutationRate;
  std::unique_lock lock(state.trainer_lock);
  state.trainer.mutation_rate = rate;
  return 1;
}

int SnakeSetPopulationSize(uint32_t count) {
  auto& state = snake::snake_state();
  std::unique_lock lock(state.trainer_lock);
  return static_cast<int>(snake::resize_population(state.trainer, count));
}

int SnakeSetWalls(int walls) {
  auto& state = snake::snake_state();
  std::unique_lock lock(state.game_lock);
  // Changes the running game in place, without a restart; training picks the setting up on its
  // next call.
  state.game.walls = walls != 0;
  return 1;
}

int SnakeStep(uint32_t direction, int use_player) {
  if (use_player != 0) {
    // In player mode the direction argument is ignored. The genome is copied before the game lock
    // is taken, so the two locks are not held together.
    const snake::Genome genome = engine::best_genome_copy();
    auto& state = snake::snake_state();
    std::unique_lock lock(state.game_lock);
    // Decision and step share one exclusive lock, so the board that was judged is the board that
    // moves.
    const snake::Action action = snake::decide_action(state.game, genome);
    return static_cast<int>(snake::step_relative(state.game, action));
  }
  // Values from 4 up are read as Up. A caller's -1 arrives as 4294967295 and so also means Up.
  const auto d = direction < 4 ? static_cast<snake::Direction>(direction) : snake::Direction::Up;
  auto& state = snake::snake_state();
  std::unique_lock lock(state.game_lock);
  return static_cast<int>(snake::step_absolute(state.game, d));
}

int SnakeTrain(int generations) {
  // Zero or a negative count still runs one generation, and 1000 runs 100, which bounds how long
  // one call holds the trainer lock.
  return engine::train(std::clamp(generations, 1, engine::kMaxGenerationsPerCall));
}

int SnakeEvolveOnce(void) { return engine::train(1); }
