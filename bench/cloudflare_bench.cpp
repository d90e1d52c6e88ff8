// Per-call cost of the two questions every uplink dial asks: how long a
// host is still held back, and in which order to try the proxy domains.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "cloudflare/balancer.h"
#include "cloudflare/cooldowns.h"

namespace {

using namespace zelpor::cf;

constexpr int kDomains = 20;
constexpr int kTargets = 12;  // DCs 1..5 and 203, each with and without media

std::vector<std::string> bench_domains() {
  std::vector<std::string> domains;
  for (int i = 0; i < kDomains; ++i) domains.push_back(fmt::format("relay{}.bench.test", i));
  return domains;
}

// Consecutive values of t share a data centre, and callers take t % 2 as the media flag: t = 7
// gives 7 / 2 + 1 = 4 with media, while 10 and 11 give 203.
int target_dc(int t) { return t / 2 < 5 ? t / 2 + 1 : 203; }

void BM_CooldownRemaining(benchmark::State& state) {
  CfHoldTables tables;
  const auto now = Clock::now();
  const auto domains = bench_domains();
  // Even domains get a cooldown and odd ones an open circuit, so each has one kind of hold. The i
  // + 1 stays in range only while kDomains is even.
  for (int i = 0; i < kDomains; i += 2) {
    tables.cooldowns.record(cooldown_key(domains[i], CooldownScope::Mtproto), 60, now);
    tables.circuits.open(cooldown_host(domains[i + 1]), std::chrono::seconds(20), "relay ACK failed", 1,
                         EstablishmentStage::Ready, now);
  }
  std::vector<std::string> hosts;
  // This makes 12 * 20 = 240 names up front, so formatting is not timed. Each name occurs twice,
  // as the media flag is not part of it.
  for (int t = 0; t < kTargets; ++t)
    for (const auto& d : domains) hosts.push_back(fmt::format("kws{}.{}", target_dc(t), d));
  // Lookups are given the moment the holds were recorded, not the current time.
  const HoldContext context{now, 1, "worker.bench.test"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cooldown_remaining_in(tables, hosts[i], CooldownScope::Mtproto, context));
    i = (i + 1) % hosts.size();
  }
}
BENCHMARK(BM_CooldownRemaining);

void BM_BalancerRanking(benchmark::State& state) {
  DomainBalancer balancer;
  const auto domains = bench_domains();
  balancer.set_domains(domains);
  for (int t = 0; t < kTargets; ++t) {
    for (int d = 0; d < kDomains; ++d) {
      // The history is mixed: a sum d + t of 3 records a failure, 2 or 4 a success, 6 a failure
      // and then a success, 1 or 5 nothing.
      if ((d + t) % 3 == 0) balancer.record_failure(0, target_dc(t), t % 2, domains[d]);
      if ((d + t) % 2 == 0) balancer.record_success(0, target_dc(t), t % 2, domains[d]);
    }
  }
  int t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(balancer.ranked_domains(target_dc(t), t % 2));
    t = (t + 1) % kTargets;
  }
}
BENCHMARK(BM_BalancerRanking);

void BM_BalancerRecordOutcome(benchmark::State& state) {
  DomainBalancer balancer;
  const auto domains = bench_domains();
  balancer.set_domains(domains);
  int i = 0;
  for (auto _ : state) {
    // As 12 is even, i % 2 agrees with the target's own flag: i = 13 is target 1, DC 1 with media,
    // on domain 13.
    balancer.record_success(0, target_dc(i % kTargets), i % 2, domains[i % kDomains]);
    ++i;
  }
}
BENCHMARK(BM_BalancerRecordOutcome);

}  // namespace
