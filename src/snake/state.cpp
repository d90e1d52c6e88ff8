#include "snake/state.h"

#include "core/attached_part.h"
#include "runtime/runtime.h"

namespace zelpor::snake {

// A 20 x 30 wrapping board and 50 genomes grown from the seed genome.
SnakeState::SnakeState()
    : game(new_game(kDefaultWidth, kDefaultHeight, kFirstGameSeed, false)),
      trainer(build_population(kFirstPopulationSize, kFirstPopulationSeed)) {}

void attach_snake_state(SnakeState& state) noexcept { core::attach_point<SnakeState>().attach(state); }

SnakeState& snake_state() noexcept { return core::attach_point<SnakeState>().get(); }

rt::WorkPool& fitness_pool() {
  // Concurrent first callers wait for the one construction.
  static rt::WorkPool* const pool =
      new rt::WorkPool(rt::detect_processor_count().value_or(1), "zelpor-fitness");
  return *pool;
}

}  // namespace zelpor::snake
