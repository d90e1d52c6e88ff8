#include "snake/player.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace zelpor::snake {
namespace {

// Work arrays of one breadth-first search; every cell is queued at most once.
// Only the visited flags start cleared: the rest is read only where written.
struct SearchState {
  std::array<bool, kMaxBoardCells> visited{};
  std::array<uint16_t, kMaxBoardCells> parent;
  std::array<Direction, kMaxBoardCells> via;
  std::array<uint16_t, kMaxBoardCells> queue;
};

bool index_on_board(const SnakeGame& game, int32_t index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(game.cells());
}

// The indexes of a cell's four neighbours in the order Up, Right, Down,
// Left: wrapped with walls off, -1 where a step leaves the board with walls
// on. One division per cell; the searches spend their time here.
std::array<int32_t, 4> neighbour_indexes(const SnakeGame& game, int32_t index) {
  const int32_t w = game.width;
  const int32_t x = index % w;
  const int32_t y = index / w;
  const int32_t last_row = (game.height - 1) * w;
  const bool walls = game.walls;
  return {
      y > 0 ? index - w : (walls ? -1 : index + last_row),
      x < w - 1 ? index + 1 : (walls ? -1 : index - (w - 1)),
      y < game.height - 1 ? index + w : (walls ? -1 : index - last_row),
      x > 0 ? index - 1 : (walls ? -1 : index + (w - 1)),
  };
}

// Breadth-first search from s for t, filling the work arrays; true when t
// was taken off the queue. The target is accepted even when blocked.
bool search(const SnakeGame& game, int32_t s, int32_t t, const BlockedGrid& blocked, SearchState& work) {
  std::size_t next = 0;
  std::size_t end = 0;
  work.visited[s] = true;
  work.queue[end++] = static_cast<uint16_t>(s);
  while (next < end) {
    const int32_t c = work.queue[next++];
    if (c == t) return true;
    const std::array<int32_t, 4> next_cells = neighbour_indexes(game, c);
    for (std::size_t k = 0; k < kDirections.size(); ++k) {
      const int32_t n = next_cells[k];
      if (n < 0 || work.visited[n]) continue;
      if (n != t && blocked[n]) continue;
      work.visited[n] = true;
      work.parent[n] = static_cast<uint16_t>(c);
      work.via[n] = kDirections[k];
      work.queue[end++] = static_cast<uint16_t>(n);
    }
  }
  return false;
}

// find_path without building the path.
bool path_exists(const SnakeGame& game, Cell start, Cell target, const BlockedGrid& blocked) {
  if (start == target) return true;
  const int32_t s = game.index_of(start);
  const int32_t t = game.index_of(target);
  if (!index_on_board(game, s) || !index_on_board(game, t)) return false;
  SearchState work;
  return search(game, s, t, blocked, work);
}

// The first `size - 1` cells of a body, the tail left free.
BlockedGrid blocked_grid_of(const SnakeGame& game, const Body& body) {
  BlockedGrid blocked{};
  for (std::size_t i = 0; i + 1 < body.size(); ++i) {
    const int32_t index = game.index_of(body[i]);
    if (index_on_board(game, index)) blocked[index] = true;
  }
  return blocked;
}

// The neighbour cell of an action, raw (it may lie off the board).
Cell neighbour_of(const SnakeGame& game, Action action) {
  return moved(game.head(), turned(game.direction, action));
}

// A difference along an axis of size `size`, taken the short way round on a
// wrapping board.
int32_t fold(const SnakeGame& game, int32_t d, int32_t size) {
  if (game.walls) return d;
  if (d > size / 2) return d - size;
  if (d < -(size / 2)) return d + size;
  return d;
}

Cell folded_offset(const SnakeGame& game, Cell from, Cell to) {
  return {fold(game, to.x - from.x, game.width), fold(game, to.y - from.y, game.height)};
}

float clamp_unit(float v) { return std::clamp(v, 0.0f, 1.0f); }

int32_t sign(int32_t v) { return (v > 0) - (v < 0); }

// Where an offset lies seen from the heading h (y grows downward).
bool is_ahead(Cell h, Cell v) { return h.x * v.x + h.y * v.y > 0; }
bool is_right(Cell h, Cell v) { return h.y * v.x - h.x * v.y < 0; }
bool is_left(Cell h, Cell v) { return h.y * v.x - h.x * v.y > 0; }

// Inputs 3..6 (food) and 15..18 (tail): ahead, right, left, closeness.
void write_offset_features(Features& x, std::size_t first, Cell h, Cell v, int32_t reach) {
  x[first] = is_ahead(h, v) ? 1.0f : 0.0f;
  x[first + 1] = is_right(h, v) ? 1.0f : 0.0f;
  x[first + 2] = is_left(h, v) ? 1.0f : 0.0f;
  const int32_t distance = std::abs(v.x) + std::abs(v.y);
  x[first + 3] = clamp_unit(1.0f - static_cast<float>(distance) / static_cast<float>(reach));
}

// Steps a ray walks from the head before it leaves the board (walls on) or
// lands on a body cell, tail included; longest - 1 when it hits nothing.
int32_t ray_length(const SnakeGame& game, Cell direction, const BlockedGrid& occupied, int32_t longest) {
  if (longest < 2) return 0;
  Cell p = game.head();
  for (int32_t step = 1; step <= longest - 1; ++step) {
    p = {p.x + direction.x, p.y + direction.y};
    if (game.walls && !game.on_board(p)) return step;
    if (!game.walls) p = game.wrapped(p);
    if (occupied[game.index_of(p)]) return step;
  }
  return longest - 1;
}

// Inputs 7..14: eight rays, clockwise on the screen from the heading.
void write_ray_features(Features& x, const SnakeGame& game, Cell h, const BlockedGrid& blocked) {
  BlockedGrid occupied = blocked;
  occupied[game.index_of(game.tail())] = true;
  const std::array<Cell, 8> rays = {
      Cell{h.x, h.y},   Cell{h.x - h.y, h.x + h.y},  Cell{-h.y, h.x}, Cell{-h.x - h.y, h.x - h.y},
      Cell{-h.x, -h.y}, Cell{h.y - h.x, -h.x - h.y}, Cell{h.y, -h.x}, Cell{h.x + h.y, h.y - h.x},
  };
  const int32_t longest = std::max(game.width, game.height);
  for (std::size_t r = 0; r < rays.size(); ++r) {
    const Cell unit{sign(rays[r].x), sign(rays[r].y)};
    const int32_t u = ray_length(game, unit, occupied, longest);
    x[7 + r] = clamp_unit(1.0f - static_cast<float>(u) / static_cast<float>(std::max(longest, 1)));
  }
}

Action action_toward(Direction current, Direction d) {
  if (d == turned(current, Action::TurnLeft)) return Action::TurnLeft;
  if (d == turned(current, Action::TurnRight)) return Action::TurnRight;
  return Action::Straight;
}

uint32_t body_cap(const SnakeGame& game, uint32_t extra) {
  return static_cast<uint32_t>(game.body.size()) + extra;
}

}  // namespace

BlockedGrid standard_blocked_grid(const SnakeGame& game) { return blocked_grid_of(game, game.body); }

std::optional<Path> find_path(const SnakeGame& game, Cell start, Cell target, const BlockedGrid& blocked) {
  if (start == target) return Path{};
  const int32_t s = game.index_of(start);
  const int32_t t = game.index_of(target);
  if (!index_on_board(game, s) || !index_on_board(game, t)) return std::nullopt;
  SearchState work;
  if (!search(game, s, t, blocked, work)) return std::nullopt;
  Path path;
  for (int32_t c = t; c != s; c = work.parent[c]) path.push_back(work.via[c]);
  std::reverse(path.begin(), path.end());
  return path;
}

bool is_move_safe(const SnakeGame& game, Action action) {
  Cell cell = neighbour_of(game, action);
  if (game.walls && !game.on_board(cell)) return false;
  cell = game.wrapped(cell);
  const bool eats = cell == game.food;
  const std::size_t checked = eats ? game.body.size() : game.body.size() - 1;
  return !game.body.holds_within(cell, checked);
}

uint32_t flood_fill_count(const SnakeGame& game, Cell cell, uint32_t cap) {
  return flood_fill_count(game, cell, cap, standard_blocked_grid(game));
}

uint32_t flood_fill_count(const SnakeGame& game, Cell cell, uint32_t cap, const BlockedGrid& blocked) {
  if (game.walls && !game.on_board(cell)) return 0;
  const int32_t start = game.index_of(game.wrapped(cell));
  if (blocked[start]) return 0;
  const uint32_t limit =
      std::min({cap, static_cast<uint32_t>(game.cells()), static_cast<uint32_t>(kMaxBoardCells)});
  if (limit == 0) return 0;
  std::array<bool, kMaxBoardCells> visited{};
  std::array<uint16_t, kMaxBoardCells> queue;
  std::size_t next = 0;
  std::size_t end = 0;
  visited[start] = true;
  queue[end++] = static_cast<uint16_t>(start);
  uint32_t count = 0;
  while (next < end) {
    const int32_t c = queue[next++];
    if (++count >= limit) break;
    for (const int32_t n : neighbour_indexes(game, c)) {
      if (n < 0 || visited[n] || blocked[n]) continue;
      visited[n] = true;
      queue[end++] = static_cast<uint16_t>(n);
    }
  }
  return count;
}

bool path_keeps_tail_reachable(const SnakeGame& game, const Path& path) {
  if (path.empty()) return false;
  Body body = game.body;
  for (std::size_t i = 0; i < path.size(); ++i) {
    Cell head = moved(body.front(), path[i]);
    if (game.walls && !game.on_board(head)) return false;
    body.push_front(game.wrapped(head));
    // The last step eats, and the snake grows.
    if (i + 1 < path.size()) body.pop_back();
  }
  return path_exists(game, body.front(), body.back(), blocked_grid_of(game, body));
}

Features build_features(const SnakeGame& game) {
  Features x{};
  const BlockedGrid blocked = standard_blocked_grid(game);
  const Cell h = step_of(game.direction);
  const Cell head = game.head();
  const int32_t reach = std::max(game.width / 2 + game.height / 2, 1);
  for (std::size_t a = 0; a < kActions.size(); ++a) x[a] = is_move_safe(game, kActions[a]) ? 0.0f : 1.0f;
  write_offset_features(x, 3, h, folded_offset(game, head, game.food), reach);
  write_ray_features(x, game, h, blocked);
  write_offset_features(x, 15, h, folded_offset(game, head, game.tail()), reach);
  const float cells = static_cast<float>(game.cells());
  for (std::size_t a = 0; a < kActions.size(); ++a) {
    const uint32_t space =
        flood_fill_count(game, neighbour_of(game, kActions[a]), body_cap(game, 30), blocked);
    x[19 + a] = clamp_unit(static_cast<float>(space) / cells);
  }
  // The neighbour is wrapped here in both modes; the search obeys the walls.
  auto tail_reachable_by = [&](Action a) {
    return path_exists(game, game.wrapped(neighbour_of(game, a)), game.tail(), blocked);
  };
  x[22] = tail_reachable_by(Action::Straight) ? 1.0f : 0.0f;
  x[23] = tail_reachable_by(Action::TurnLeft) || tail_reachable_by(Action::TurnRight) ? 1.0f : 0.0f;
  return x;
}

Outputs network_outputs(const Genome& genome, const Features& features) {
  std::array<float, kHidden> hidden{};
  for (std::size_t i = 0; i < kHidden; ++i) {
    float sum = genome[kB1 + i];
    for (std::size_t j = 0; j < kInputs; ++j) sum += genome[kW1 + kInputs * i + j] * features[j];
    hidden[i] = std::tanh(sum);
  }
  Outputs out{};
  for (std::size_t k = 0; k < kOutputs; ++k) {
    float sum = genome[kB2 + k];
    for (std::size_t i = 0; i < kHidden; ++i) sum += genome[kW2 + kHidden * k + i] * hidden[i];
    out[k] = sum;
  }
  return out;
}

Action fallback_action(const SnakeGame& game, const BlockedGrid& blocked, const Outputs& outputs) {
  float best = -std::numeric_limits<float>::infinity();
  Action choice = Action::Straight;
  const Cell tail = game.tail();
  for (std::size_t a = 0; a < kActions.size(); ++a) {
    const Action action = kActions[a];
    if (!is_move_safe(game, action)) continue;
    const Cell raw = neighbour_of(game, action);
    const Cell cell = game.wrapped(raw);
    const bool reach = path_exists(game, cell, tail, blocked);
    const float n = static_cast<float>(flood_fill_count(game, raw, body_cap(game, 30), blocked));
    float base;
    if (reach) {
      const Cell d = folded_offset(game, cell, tail);
      base = ((n + n) + 300.0f) + 3.5f * static_cast<float>(std::abs(d.x) + std::abs(d.y));
    } else {
      base = (n + n) - 500.0f;
    }
    float score = 3.0f * outputs[a] + base;
    if (action == Action::Straight) score += 1.5f;
    if (score > best) {
      best = score;
      choice = action;
    }
  }
  if (best > -std::numeric_limits<float>::infinity()) return choice;
  // No safe move, or the network's outputs made every score NaN or -inf:
  // the larger free space wins, later actions winning ties.
  uint32_t count = 0;
  for (Action action : kActions) {
    if (!is_move_safe(game, action)) continue;
    const uint32_t n = flood_fill_count(game, neighbour_of(game, action), body_cap(game, 50), blocked);
    if (n >= count) {
      choice = action;
      count = std::max(count, n);
    }
  }
  return choice;
}

Action decide_action(const SnakeGame& game, const Genome& genome) {
  const BlockedGrid blocked = standard_blocked_grid(game);
  const std::optional<Path> path = find_path(game, game.head(), game.food, blocked);
  if (path && path_keeps_tail_reachable(game, *path)) return action_toward(game.direction, path->front());
  // The network only biases the fallback, so it is evaluated only here.
  return fallback_action(game, blocked, network_outputs(genome, build_features(game)));
}

}  // namespace zelpor::snake
