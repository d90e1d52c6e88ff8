// The planner-and-network player: a breadth-first planner heads for the
// food whenever the path leaves the snake a way back to its tail; otherwise
// a 24-32-3 network biases a scoring of the three possible moves. A pure
// function of the game and the genome; it never changes the game.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "snake/game.h"

namespace zelpor::snake {

inline constexpr std::size_t kInputs = 24;
inline constexpr std::size_t kHidden = 32;
inline constexpr std::size_t kOutputs = 3;

// Storage order of a genome: W1[i][j] (hidden unit i, input j) at
// kW1 + 24 * i + j, b1[i] at kB1 + i, W2[k][i] (output k, hidden unit i) at
// kW2 + 32 * k + i, b2[k] at kB2 + k. The same order crosses the embedding
// interface.
inline constexpr std::size_t kW1 = 0;
inline constexpr std::size_t kB1 = kW1 + kHidden * kInputs;   // 768
inline constexpr std::size_t kW2 = kB1 + kHidden;             // 800
inline constexpr std::size_t kB2 = kW2 + kOutputs * kHidden;  // 896
inline constexpr std::size_t kGenomeSize = kB2 + kOutputs;    // 899

using Genome = std::array<float, kGenomeSize>;
using Features = std::array<float, kInputs>;
// Output 0 belongs to Straight, 1 to TurnLeft, 2 to TurnRight.
using Outputs = std::array<float, kOutputs>;
// Indexed by cell index; entries at or beyond the board's cells stay false.
using BlockedGrid = std::array<bool, kMaxBoardCells>;
// Moves from a start cell to a target cell, the first move first.
using Path = std::vector<Direction>;

// Every body cell but the tail.
BlockedGrid standard_blocked_grid(const SnakeGame& game);

// Breadth-first search (neighbours Up, Right, Down, Left); the target is
// reached even when blocked, the start is never tested. Empty for start ==
// target; nullopt when either cell's index is off the board or the target
// cannot be reached.
std::optional<Path> find_path(const SnakeGame& game, Cell start, Cell target, const BlockedGrid& blocked);

// False when the move leaves the board (walls on) or runs into the body
// (the tail excepted unless the move eats). Energy is not considered.
bool is_move_safe(const SnakeGame& game, Action action);

// Free cells reachable from `cell` (raw; wrapped when walls are off), the
// cell itself included, counting up to min(cap, board cells).
uint32_t flood_fill_count(const SnakeGame& game, Cell cell, uint32_t cap);
uint32_t flood_fill_count(const SnakeGame& game, Cell cell, uint32_t cap, const BlockedGrid& blocked);

// Whether, after following the path and eating at its end, the snake could
// still reach its own tail.
bool path_keeps_tail_reachable(const SnakeGame& game, const Path& path);

Features build_features(const SnakeGame& game);
// The network in single precision: every sum starts from the bias and adds
// its products in ascending index order.
Outputs network_outputs(const Genome& genome, const Features& features);

// Scores every safe move from the free space behind it, whether it keeps the
// tail reachable, and the network's outputs.
Action fallback_action(const SnakeGame& game, const BlockedGrid& blocked, const Outputs& outputs);

Action decide_action(const SnakeGame& game, const Genome& genome);

}  // namespace zelpor::snake
