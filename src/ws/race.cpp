#include "ws/race.h"

#include <boost/asio/strand.hpp>

#include "core/generations.h"
#include "core/network_profile.h"
#include "core/settings.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/select.h"
#include "runtime/spawn.h"
#include "runtime/strand.h"
#include "runtime/time.h"
#include "ws/candidates.h"
#include "ws/dial.h"
#include "ws/network_reports.h"
#include "ws/send.h"

namespace zelpor::ws {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using RaceResult = rt::Result<RaceWinner, RaceFailure>;

// A relay that answered the upgrade with 429 has said what the caller must
// act on (its cooldown); a later failure of another address of the same
// host, or the deadline, does not replace that answer.
bool is_rate_limit_answer(const ConnectionError& error) {
  const WsHandshakeError* rejected = error.as_handshake();
  return rejected != nullptr && rejected->status_code == 429;
}

// The state every dial of one race shares. However the race ends (its own
// finish, or its caller dropping it), the destructor cancels the token and
// aborts the dials, so no loser keeps connecting after the race is gone.
class RaceState {
 public:
  explicit RaceState(std::size_t candidates) : successes(1), failures(candidates) {}
  RaceState(const RaceState&) = delete;
  RaceState& operator=(const RaceState&) = delete;
  ~RaceState() {
    stop_dials();
    successes.close();
    failures.close();
  }
  void stop_dials() {
    token.cancel();
    for (const auto& task : tasks) task.abort();
  }

  rt::CancellationToken token;
  rt::BoundedChannel<CandidateSuccess> successes;
  rt::BoundedChannel<CandidateFailure> failures;
  std::vector<rt::JoinHandle<void>> tasks;  // in start order
};

struct RaceEvent {
  enum class Kind { Deadline, Success, Failure, Tick } kind;
  std::optional<CandidateSuccess> success;
  std::optional<CandidateFailure> failure;
};

rt::Task<RaceEvent> deadline_reached(Clock::time_point deadline) {
  co_await rt::sleep_until(deadline);
  co_return RaceEvent{RaceEvent::Kind::Deadline, {}, {}};
}

// A channel that reports closed takes no further part: its branch then only
// waits for the deadline.
rt::Task<RaceEvent> success_received(rt::BoundedChannel<CandidateSuccess> channel,
                                     Clock::time_point deadline) {
  if (auto success = co_await channel.recv())
    co_return RaceEvent{RaceEvent::Kind::Success, std::move(success), {}};
  co_return co_await deadline_reached(deadline);
}

rt::Task<RaceEvent> failure_received(rt::BoundedChannel<CandidateFailure> channel,
                                     Clock::time_point deadline) {
  if (auto failure = co_await channel.recv())
    co_return RaceEvent{RaceEvent::Kind::Failure, {}, std::move(failure)};
  co_return co_await deadline_reached(deadline);
}

rt::Task<RaceEvent> pacing_tick(rt::Interval& pacing) {
  co_await pacing.tick();
  co_return RaceEvent{RaceEvent::Kind::Tick, {}, {}};
}

template <class Variant>
RaceEvent take_event(Variant&& outcome) {
  return std::visit([](auto& event) -> RaceEvent { return std::move(event); }, outcome);
}

// The first of the race's events; the pacing tick only while candidates
// remain to be started.
rt::Task<RaceEvent> next_event(RaceState& race, Clock::time_point deadline, rt::Interval& pacing,
                               bool candidates_left) {
  if (candidates_left) {
    co_return take_event(co_await rt::select(deadline_reached(deadline),
                                             success_received(race.successes, deadline),
                                             failure_received(race.failures, deadline), pacing_tick(pacing)));
  }
  co_return take_event(co_await rt::select(deadline_reached(deadline),
                                           success_received(race.successes, deadline),
                                           failure_received(race.failures, deadline)));
}

// Dial tasks go onto the runtime itself, not onto the strand the calling
// task runs on, so the candidates run in parallel.
rt::Executor dial_executor(rt::Executor ex) { return rt::without_strand(ex); }

// The fixed inputs of every dial of one race.
struct RacePlan {
  std::vector<tcp::endpoint> candidates;
  std::string host;
  std::string path;
  Clock::time_point started_at;
  Clock::duration timeout;
  core::GenerationSnapshot generations;
  std::shared_ptr<EarlyDataSlot> early_data;
  bool use_tls = false;
  rt::Executor executor;
};

void start_candidate(RaceState& race, const RacePlan& plan, std::size_t index) {
  CandidateDial dial{index,           plan.candidates[index], plan.host,       plan.path,
                     plan.started_at, plan.timeout,           race.token,      race.successes,
                     race.failures,   plan.generations,       plan.early_data, plan.use_tls};
  race.tasks.push_back(rt::spawn(plan.executor, ws_dial_candidate(std::move(dial))));
}

// Cancel, abort, give each dial a short grace to end, close any tunnel that
// came up too late.
rt::Task<void> finish_race(RaceState& race) {
  race.stop_dials();
  for (const auto& task : race.tasks) (void)co_await rt::timeout(kRaceTaskGrace, task.join());
  while (auto late = race.successes.try_recv()) co_await ws_close_gracefully(std::move(late->stream));
}

}  // namespace

std::chrono::milliseconds candidate_stagger() {
  const core::NetworkProfile profile = core::network_profile_snapshot();
  return candidate_stagger_for(profile.happy_eyeballs_delay_ms, profile.transport_sli.smoothed_rtt_ms,
                               core::is_mobile());
}

std::vector<asio::ip::address> merge_addresses_by_family(std::vector<asio::ip::address> ipv4,
                                                         std::vector<asio::ip::address> ipv6) {
  const bool ipv6_only = core::engine_settings().ipv6_only_network.load(std::memory_order_relaxed);
  auto& first = ipv6_only ? ipv6 : ipv4;
  auto& second = ipv6_only ? ipv4 : ipv6;
  first.insert(first.end(), second.begin(), second.end());
  return core::order_addresses_by_family(std::move(first));
}

rt::Task<RaceResult> connect_ws_candidates(Clock::duration timeout, std::string host, std::string path,
                                           std::vector<tcp::endpoint> candidates,
                                           std::optional<std::vector<uint8_t>> early_data) {
  RacePlan plan;
  plan.use_tls = core::tls_enabled();
  plan.generations = core::snapshot_generations();
  if (candidates.empty()) co_return rt::err(ConnectionError::other("no candidate addresses provided"));
  plan.candidates = network_reports().rank_route_candidates(plan.generations.network, host, candidates);
  plan.host = std::move(host);
  plan.path = std::move(path);
  plan.timeout = timeout;
  if (early_data) plan.early_data = std::make_shared<EarlyDataSlot>(std::move(*early_data));
  plan.executor = dial_executor(co_await rt::current_executor());

  const std::size_t total = plan.candidates.size();
  RaceState race(total);
  plan.started_at = Clock::now();
  const Clock::time_point deadline = plan.started_at + timeout;
  rt::Interval pacing(co_await rt::current_executor(), candidate_stagger());

  co_await pacing.tick();
  start_candidate(race, plan, 0);
  std::size_t next = 1;
  std::size_t in_flight = 1;
  RaceFailure last_error(ConnectionError::other("all connection candidates failed"));
  std::optional<CandidateSuccess> winner;

  bool racing = true;
  while (racing) {
    RaceEvent event = co_await next_event(race, deadline, pacing, next < total);
    switch (event.kind) {
      case RaceEvent::Kind::Deadline:
        if (!is_rate_limit_answer(last_error)) last_error = RaceFailure(ConnectionError::timeout());
        racing = false;
        break;
      case RaceEvent::Kind::Success:
        winner = std::move(event.success);
        racing = false;
        break;
      case RaceEvent::Kind::Failure: {
        if (!is_rate_limit_answer(last_error))
          last_error = RaceFailure(std::move(event.failure->error), plan.candidates[event.failure->index]);
        const std::size_t before = in_flight;
        in_flight = before > 0 ? before - 1 : 0;
        if (next >= total) {
          racing = before > 1;
        } else {
          start_candidate(race, plan, next++);
          ++in_flight;
        }
        break;
      }
      case RaceEvent::Kind::Tick:
        start_candidate(race, plan, next++);
        ++in_flight;
        break;
    }
  }

  co_await finish_race(race);
  if (!winner) co_return rt::err(std::move(last_error));
  co_return RaceWinner{std::move(winner->stream), plan.candidates[winner->index]};
}

}  // namespace zelpor::ws
