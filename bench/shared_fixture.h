#pragma once
// The far ends of a benchmark that needs a network namespace of its own,
// built once on first use and kept for every later case; each case is
// skipped with the reason when the namespace or the set-up failed.

#include <benchmark/benchmark.h>
#include <sched.h>

#include <memory>

#include "support/wireguard_go.h"

namespace zelpor::bench {

// `Fixture` has a public `error` text that is empty when it came up.
template <class Fixture>
Fixture* shared_fixture(benchmark::State& state, bool own_namespace, std::unique_ptr<Fixture>& slot) {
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

// The benchmark program's main: enters a network namespace of its own
// before the engine's runtime threads exist (so they and every socket they
// open live beside the far ends), runs the benchmarks, then ends the far
// ends before the process exits.
template <class Fixture>
int run_in_own_namespace(int argc, char** argv, bool& own_namespace, std::unique_ptr<Fixture>& slot) {
  own_namespace = ::unshare(CLONE_NEWNET) == 0 && zelpor::test::run("ip link set lo up") == 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  slot.reset();
  return 0;
}

}  // namespace zelpor::bench
