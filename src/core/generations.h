// The three engine generations (network, routing, configuration) under the
// engine lock. Work that can outlive a change snapshots them first and
// commits only while the snapshot is still current.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zelpor::core {

struct GenerationSnapshot {
  uint64_t network = 1;
  uint64_t routing = 1;
  uint64_t configuration = 1;
  friend bool operator==(const GenerationSnapshot&, const GenerationSnapshot&) = default;
};

// Saturating increment: 18446744073709551615 stays where it is.
constexpr uint64_t saturating_increment(uint64_t value) noexcept {
  return value == UINT64_MAX ? value : value + 1;
}

class EngineGenerations {
 public:
  GenerationSnapshot snapshot() const {
    std::shared_lock lock(mutex_);
    return values_;
  }
  bool check(const GenerationSnapshot& snapshot) const {
    std::shared_lock lock(mutex_);
    return values_ == snapshot;
  }
  uint64_t network() const {
    std::shared_lock lock(mutex_);
    return values_.network;
  }
  uint64_t bump_network() {
    std::unique_lock lock(mutex_);
    values_.network = saturating_increment(values_.network);
    return values_.network;
  }
  void bump_routing() {
    std::unique_lock lock(mutex_);
    values_.routing = saturating_increment(values_.routing);
  }
  void bump_configuration() {
    std::unique_lock lock(mutex_);
    values_.configuration = saturating_increment(values_.configuration);
  }

  // Runs f() with the write side held (setters that bump and then do more
  // work under the same lock). f receives the mutable values.
  template <class F>
  decltype(auto) with_write_lock(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(values_);
  }

  // Runs f() under the read side only while the snapshot is current;
  // returns whether it ran. No generation can move between check and work.
  template <class F>
  bool run_guarded(const GenerationSnapshot& snapshot, F&& f) const {
    std::shared_lock lock(mutex_);
    if (!(values_ == snapshot)) return false;
    std::forward<F>(f)();
    return true;
  }

  // The engine lock itself, for callers that must hold it around a
  // subsystem's own lock (lock order: active session, engine, subsystem).
  std::shared_mutex& lock() const { return mutex_; }

 private:
  mutable std::shared_mutex mutex_;
  GenerationSnapshot values_;
};

EngineGenerations& engine_generations();

inline GenerationSnapshot snapshot_generations() { return engine_generations().snapshot(); }
inline bool check_generations(const GenerationSnapshot& s) { return engine_generations().check(s); }
inline uint64_t read_network_generation() { return engine_generations().network(); }
inline uint64_t bump_network_generation() { return engine_generations().bump_network(); }
inline void bump_routing_generation() { engine_generations().bump_routing(); }
inline void bump_configuration_generation() { engine_generations().bump_configuration(); }

}  // namespace zelpor::core
