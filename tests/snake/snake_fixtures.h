// Small hand-built games for the Snake tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "genome_hash.h"
#include "snake/game.h"
#include "snake/player.h"

namespace zelpor::snake {

inline void PrintTo(Cell c, std::ostream* os) { *os << "(" << c.x << ", " << c.y << ")"; }

}  // namespace zelpor::snake

namespace zelpor::snake::testing {

// A game on a width x height board whose body is `cells`, head first.
inline SnakeGame game_with_body(int32_t width, int32_t height, std::vector<Cell> cells, Direction direction,
                                Cell food, bool walls = false) {
  SnakeGame game;
  game.width = width;
  game.height = height;
  game.walls = walls;
  game.direction = direction;
  game.food = food;
  game.rng = GameRng::from_seed(99);
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) game.body.push_front(*it);
  return game;
}

inline std::vector<Cell> body_cells(const SnakeGame& game) {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < game.body.size(); ++i) cells.push_back(game.body[i]);
  return cells;
}

inline uint64_t genome_hash(const Genome& genome) { return genome_hash(genome.data(), genome.size()); }

}  // namespace zelpor::snake::testing
