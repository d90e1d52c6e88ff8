// The Snake game: a snake on a board of at most 600 cells that moves one
// cell per step, grows by eating the single piece of food and dies when it
// leaves the board (walls on), runs into itself or runs out of energy.
// Every operation is a short, deterministic computation on one SnakeGame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelpor::snake {

// The largest board: the player's grids and queues have this many entries.
inline constexpr int32_t kMaxBoardCells = 600;

inline constexpr int32_t kStartEnergy = 180;
inline constexpr int32_t kMaxEnergy = 550;
inline constexpr int32_t kFoodEnergy = 140;
inline constexpr int kFoodTries = 150;

// x grows to the right, y downward; the cell index is x + y * width.
struct Cell {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(Cell, Cell) = default;
};

enum class Direction : uint8_t { Up = 0, Right = 1, Down = 2, Left = 3 };

// The move the player chooses, relative to the current direction.
enum class Action : uint8_t { Straight = 0, TurnLeft = 1, TurnRight = 2 };

enum class StepOutcome : int32_t { Moved = 0, Ate = 1, Died = 2 };

inline constexpr std::array<Direction, 4> kDirections = {Direction::Up, Direction::Right, Direction::Down,
                                                         Direction::Left};
inline constexpr std::array<Action, 3> kActions = {Action::Straight, Action::TurnLeft, Action::TurnRight};

// The step of a direction (y grows downward).
constexpr Cell step_of(Direction d) {
  constexpr std::array<Cell, 4> kSteps = {Cell{0, -1}, Cell{1, 0}, Cell{0, 1}, Cell{-1, 0}};
  return kSteps[static_cast<uint8_t>(d) & 3];
}

constexpr Direction opposite(Direction d) {
  return static_cast<Direction>((static_cast<uint8_t>(d) + 2) % 4);
}

// Turning: TurnRight is clockwise on the screen (+1), TurnLeft -1, modulo 4;
// any other action keeps the direction.
constexpr Direction turned(Direction d, Action a) {
  const auto v = static_cast<uint8_t>(d);
  switch (a) {
    case Action::TurnLeft:
      return static_cast<Direction>((v + 3) % 4);
    case Action::TurnRight:
      return static_cast<Direction>((v + 1) % 4);
    default:
      return d;
  }
}

constexpr Cell moved(Cell c, Direction d) {
  const Cell s = step_of(d);
  return {c.x + s.x, c.y + s.y};
}

// The Euclidean remainder (never negative) for a positive modulus.
constexpr int32_t wrap_coordinate(int32_t v, int32_t size) {
  const int32_t r = v % size;
  return r < 0 ? r + size : r;
}

// xorshift64 with the shift triple (13, 7, 17): equal seeds give equal
// sequences everywhere. The state is never 0.
class GameRng {
 public:
  static constexpr uint64_t kZeroSeedState = 0x853c49e6748fea9bULL;

  static constexpr GameRng from_seed(uint64_t seed) { return GameRng(seed == 0 ? kZeroSeedState : seed); }

  constexpr uint64_t next_u64() {
    uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    return x;
  }
  // The top 24 bits of the next state as a float in [0, 1).
  constexpr float next_unit() { return static_cast<float>(next_u64() >> 40) * 0x1p-24f; }
  // 0 without a draw for n <= 0; otherwise the next state modulo n.
  constexpr int32_t next_below(int32_t n) {
    if (n <= 0) return 0;
    return static_cast<int32_t>(next_u64() % static_cast<uint64_t>(n));
  }
  constexpr uint64_t state() const { return state_; }
  friend constexpr bool operator==(const GameRng&, const GameRng&) = default;

 private:
  constexpr explicit GameRng(uint64_t state) : state_(state) {}
  uint64_t state_;
};

// The snake's cells, head at the front, in a ring of fixed capacity: a body
// never holds more than the board's cells plus the two duplicate cells a
// board of width 1 or 2 starts with.
class Body {
 public:
  static constexpr std::size_t kCapacity = 1024;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The i-th cell from the head.
  Cell operator[](std::size_t i) const { return cells_[(head_ + i) & (kCapacity - 1)]; }
  Cell front() const { return (*this)[0]; }
  Cell back() const { return (*this)[size_ - 1]; }
  void push_front(Cell c);
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // True when one of the first `count` cells from the head is c.
  bool holds_within(Cell c, std::size_t count) const;
  bool holds(Cell c) const { return holds_within(c, size_); }

 private:
  std::array<Cell, kCapacity> cells_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct SnakeGame {
  Body body;
  Cell food;
  GameRng rng = GameRng::from_seed(0);
  int32_t width = 1;
  int32_t height = 1;
  int32_t steps = 0;
  int32_t score = 0;
  int32_t energy = kStartEnergy;
  bool dead = false;
  bool walls = false;  // true: leaving the board kills; false: the board wraps
  Direction direction = Direction::Right;

  int32_t cells() const { return width * height; }
  Cell head() const { return body.front(); }
  Cell tail() const { return body.back(); }
  bool on_board(Cell c) const { return c.x >= 0 && c.x < width && c.y >= 0 && c.y < height; }
  Cell wrapped(Cell c) const { return {wrap_coordinate(c.x, width), wrap_coordinate(c.y, height)}; }
  int32_t index_of(Cell c) const { return c.x + c.y * width; }
};

// width, height >= 1 and width * height <= kMaxBoardCells.
SnakeGame new_game(int32_t width, int32_t height, uint64_t seed, bool walls);
// The snake set up again on the same board, continuing the game's generator.
void restart_game(SnakeGame& game);
void place_food(SnakeGame& game);
StepOutcome step_game(SnakeGame& game);
// Takes the requested direction unless it reverses the current one.
StepOutcome step_absolute(SnakeGame& game, Direction requested);
StepOutcome step_relative(SnakeGame& game, Action action);

}  // namespace zelpor::snake
