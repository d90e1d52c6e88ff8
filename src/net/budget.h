// The engine-wide admission control of uplink establishments: a client's
// own dial goes ahead of recovery and background work, background
// pre-warming stays inside a smaller cap, and a request queued under one
// network generation fails once the network changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.h"
#include "runtime/result.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace zelpor::net {

struct DialLimits {
  uint64_t max_establishment = 0;
  uint64_t max_background = 0;
  friend bool operator==(const DialLimits&, const DialLimits&) = default;
};

enum class DialFlowClass : uint8_t { UserFlow = 0, Recovery = 1, Background = 2 };
std::string_view flow_class_name(DialFlowClass cls) noexcept;

enum class DialBudgetError : uint8_t { AcquireCancelled = 0, GenerationMismatch = 1, ManagerClosed = 2 };
// "dial budget acquisition cancelled", "network generation mismatch during
// dial wait", "dial budget manager is closed".
std::string_view dial_budget_error_text(DialBudgetError error) noexcept;

struct DialCounters {
  uint64_t active_user = 0;
  uint64_t active_recovery = 0;
  uint64_t active_background = 0;
  uint64_t waiting_user = 0;
  uint64_t waiting_recovery = 0;
  uint64_t waiting_background = 0;
  uint64_t active_total() const noexcept { return active_user + active_recovery + active_background; }
  uint64_t& active(DialFlowClass cls) noexcept;
  uint64_t& waiting(DialFlowClass cls) noexcept;
  friend bool operator==(const DialCounters&, const DialCounters&) = default;
};

// Whether a request of the class is granted now (all comparisons strict).
bool dial_admits(DialFlowClass cls, const DialCounters& counters, DialLimits limits) noexcept;

struct DialBudgetStatus {
  uint64_t generation = 1;
  bool is_mobile = false;
  uint64_t max_establishment = 0;
  uint64_t max_background = 0;
  uint64_t active_user = 0;
  uint64_t active_recovery = 0;
  uint64_t active_background = 0;
  uint64_t active_total = 0;
  uint64_t waiting_user = 0;
  uint64_t waiting_recovery = 0;
  uint64_t waiting_background = 0;
  friend bool operator==(const DialBudgetStatus&, const DialBudgetStatus&) = default;
};

// Compact JSON, keys in the declared order.
std::string dial_budget_status_json(const DialBudgetStatus& status);

class DialBudget;

// One granted slot. Dropping it gives the slot back (a moment later, from a
// small task).
class DialPermit {
 public:
  DialPermit(DialPermit&& other) noexcept = default;
  DialPermit& operator=(DialPermit&& other) noexcept;
  DialPermit(const DialPermit&) = delete;
  DialPermit& operator=(const DialPermit&) = delete;
  ~DialPermit();

  DialFlowClass flow_class() const noexcept { return class_; }
  // The budget generation the acquisition started under.
  uint64_t generation() const noexcept { return generation_; }

 private:
  friend class DialBudget;
  DialPermit(std::shared_ptr<DialBudget> budget, DialFlowClass cls, uint64_t generation)
      : budget_(std::move(budget)), class_(cls), generation_(generation) {}
  void give_back() noexcept;
  std::shared_ptr<DialBudget> budget_;
  DialFlowClass class_ = DialFlowClass::UserFlow;
  uint64_t generation_ = 0;
};

class DialBudget : public std::enable_shared_from_this<DialBudget> {
 public:
  // Release tasks run on `executor`.
  static std::shared_ptr<DialBudget> create(rt::Executor executor);

  // Fixed limits in place of the profile's (none by default).
  void set_fixed_limits(std::optional<DialLimits> limits);
  // The fixed limits, else global_establishment_budget for is_mobile; never
  // stored, so a new profile applies at the next attempt.
  DialLimits current_dial_limits() const;

  rt::Task<rt::Result<DialPermit, DialBudgetError>> acquire(
      DialFlowClass cls, std::optional<rt::CancellationToken> cancel = std::nullopt);
  // Whether acquire would be granted at once; changes nothing.
  rt::Task<bool> can_admit(DialFlowClass cls);
  // 0 is ignored; any other value is stored, wakes every waiter and logs
  // "DialBudget: generation changed to {}".
  void set_generation(uint64_t generation);
  uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  // The budget's next notification (a release or a generation change);
  // registers when called, so create it before checking what it guards.
  rt::Task<void> notified() { return notify_.notified(); }
  rt::Task<DialBudgetStatus> snapshot();

 private:
  friend class DialPermit;
  explicit DialBudget(rt::Executor executor) : executor_(std::move(executor)) {}
  class QueuePlace;
  static rt::Task<void> release_active_slot(std::shared_ptr<DialBudget> budget, DialFlowClass cls);
  static rt::Task<void> release_waiting_slot(std::shared_ptr<DialBudget> budget, DialFlowClass cls);
  void spawn_release(bool active, DialFlowClass cls);

  rt::Executor executor_;
  rt::AsyncMutex mutex_;
  DialCounters counters_;  // only under mutex_
  rt::Notify notify_;
  std::atomic<uint64_t> generation_{1};
  mutable std::mutex limits_mutex_;
  std::optional<DialLimits> fixed_limits_;
};

// The engine's budget (release tasks on the engine runtime), built on first
// use and never reset.
const std::shared_ptr<DialBudget>& dial_budget();
rt::Task<DialBudgetStatus> dial_budget_snapshot();

}  // namespace zelpor::net
