// The game's part of the engine's state: the shared game and the shared
// trainer, each behind its own reader/writer lock. The engine's owner holds
// it and attaches it with attach_snake_state. Where both locks are needed,
// the game lock is taken first. The work pool that scores the trainer's
// genomes is no part of it: its threads live as long as the process.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>

#include "runtime/work_pool.h"
#include "snake/game.h"
#include "snake/trainer.h"

namespace zelpor::snake {

inline constexpr int32_t kDefaultWidth = 20;
inline constexpr int32_t kDefaultHeight = 30;
inline constexpr uint64_t kFirstGameSeed = 1337;
// Every new game the embedding interface asks for starts from this seed.
inline constexpr uint64_t kNewGameSeed = 2026;
inline constexpr std::size_t kFirstPopulationSize = 50;
inline constexpr uint64_t kFirstPopulationSeed = 4242;

struct SnakeState {
  static constexpr std::string_view kPartName = "game state";

  SnakeState();

  std::shared_mutex game_lock;
  SnakeGame game;
  std::shared_mutex trainer_lock;
  SnakeTrainer trainer;
};

// The engine's owner only.
void attach_snake_state(SnakeState& state) noexcept;
SnakeState& snake_state() noexcept;

// One worker per processor this process may run on; built on first use,
// never torn down.
rt::WorkPool& fitness_pool();

}  // namespace zelpor::snake
