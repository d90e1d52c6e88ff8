#pragma once
// The far ends of a benchmark that needs a network namespace of its own,
// built once on first use and kept for every later case; each case is
// skipped with the reason when the namespace or the set-up failed.

#include <benchmark/benchmark.h>

#include <memory>

namespace zelpor::bench {

// `Fixture` has a public `error` text that is empty when it came up.
template <class Fixture>
Fixture* shared_fixture(benchmark::State& state, bool own_namespace,
                        std::unique_ptr<Fixture>& slot) {
  if (!own_namespace) {
    state.SkipWithError("needs a network namespace of its own (root)");
    return nullptr;
  }
  if (!slot) slot = std::make_unique<Fixture>();
  if (!slot->error.empty()) {
    state.SkipWithError(slot->error.c_str());
    return nullptr;
  }
  return slot.get();
}

}  // namespace zelpor::bench
