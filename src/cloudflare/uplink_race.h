// The uplink race over the Cloudflare proxy domains of the anycast CDN
// route: up to six "kws{dc}.{domain}" hosts dialled at staggered starts,
// the first tunnel that opens kept, the others cancelled or closed. Both
// front ends run it; the cooldown scope names the caller in every line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cloudflare/cooldowns.h"
#include "core/generations.h"
#include "cloudflare/uplink_targets.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "ws/ws_stream.h"

namespace zelpor::cf {

inline constexpr size_t kMaxRaceTargets = 6;
inline constexpr size_t kPathDiverseDomains = 4;
inline constexpr rt::Clock::duration kRaceStagger = std::chrono::milliseconds(25);
inline constexpr rt::Clock::duration kMobileRaceStagger = std::chrono::milliseconds(100);
inline constexpr rt::Clock::duration kAttemptJoinLimit = std::chrono::milliseconds(500);

// A tunnel that won (or could win) a race, with the host it was dialled on.
struct RacedUplink {
  ws::WsStreamPtr stream;
  std::string host;
};

// The anycast targets for the DC target in dial order: the path-diverse
// domains first, then the rest of the ranking, none cooling down for the
// scope, at most six. Empty without a line when the Worker route is
// switched off; empty after the "all ... unreachable" warning when every
// domain is cooling down.
std::vector<UplinkTarget> race_targets(int dc, bool media, CooldownScope scope);

// Start delay of the target with the given index.
rt::Clock::duration race_start_delay(size_t index, bool mobile) noexcept;

// A sender's share of the race's success channel: the channel closes once
// every share is gone, so the race learns that all attempts have ended.
class RaceSender {
 public:
  explicit RaceSender(rt::BoundedChannel<RacedUplink> channel);
  RaceSender(const RaceSender& other);
  RaceSender& operator=(const RaceSender&) = delete;
  ~RaceSender();
  // Waits for room; false (the uplink dropped) when the channel is closed.
  rt::Task<bool> send(RacedUplink uplink) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct RaceAttemptParams {
  UplinkTarget target;
  rt::Clock::duration delay{};
  rt::CancellationToken race_token;
  RaceSender sender;
  CooldownScope scope = CooldownScope::Mtproto;
  int remapped_dc = 2;
  bool media = false;
  core::GenerationSnapshot generations;
};

// `cancelled`: the race token ended the attempt; otherwise the tunnel, if
// the dial opened one.
struct RaceAttemptResult {
  bool cancelled = false;
  std::optional<RacedUplink> uplink;
};

// One target: start delay, dial, and the bookkeeping of its outcome.
rt::Task<RaceAttemptResult> race_attempt(const RaceAttemptParams& params);
// The spawned task around one attempt: delivers its tunnel to the race.
rt::Task<void> race_attempt_task(RaceAttemptParams params);

// The race for the DC target (the client's DC number and media flag);
// nothing when no tunnel opened, the shutdown signal fired or the engine
// generations moved. Writes its own lines.
rt::Task<std::optional<RacedUplink>> race_dc_endpoints(int dc, bool media, CooldownScope scope,
                                                       rt::CancellationToken shutdown);

}  // namespace zelpor::cf
