#include "snake/state.h"

#include "core/attached_part.h"
#include "runtime/runtime.h"

namespace zelpor::snake {
namespace {

core::AttachedPart<SnakeState>& snake_state_attach_point() noexcept {
  static constinit core::AttachedPart<SnakeState> point("game state");
  return point;
}

}  // namespace

// A 20 x 30 wrapping board and 50 genomes grown from the seed genome.
SnakeState::SnakeState()
    : game(new_game(kDefaultWidth, kDefaultHeight, kFirstGameSeed, false)),
      trainer(build_population(kFirstPopulationSize, kFirstPopulationSeed)) {}

void attach_snake_state(SnakeState& state) noexcept { snake_state_attach_point().attach(state); }

SnakeState& snake_state() noexcept { return snake_state_attach_point().get(); }

rt::WorkPool& fitness_pool() {
  // Concurrent first callers wait for the one construction.
  static rt::WorkPool* const pool =
      new rt::WorkPool(rt::detect_processor_count().value_or(1), "zelpor-fitness");
  return *pool;
}

}  // namespace zelpor::snake
