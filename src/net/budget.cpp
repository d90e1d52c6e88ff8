/*
 * Rations concurrent dials among three flow classes. DialBudget::acquire loops: under mutex_ it
 * asks dial_admits about the current counters, then either raises an active counter and hands out
 * a DialPermit, or raises a waiting counter, registers with notify_ and sleeps until it is woken
 * to try again. Dropping a permit or abandoning a queued request starts a detached task that
 * lowers the counter and wakes the waiters. set_generation wakes them too, and a request whose
 * starting generation no longer matches ends with an error.
 */
#include "net/budget.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/network_profile.h"
#include "core/runtime.h"
#include "core/tuning.h"
#include "net/dns.h"
#include "net/learned_state.h"
#include "runtime/spawn.h"

namespace zelpor::net {

std::string_view flow_class_name(DialFlowClass cls) noexcept {
  switch (cls) {
    case DialFlowClass::UserFlow:
      return "UserFlow";
    case DialFlowClass::Recovery:
      return "Recovery";
    case DialFlowClass::Background:
      return "Background";
  }
  return "UserFlow";
}

std::string_view dial_budget_error_text(DialBudgetError error) noexcept {
  switch (error) {
    case DialBudgetError::AcquireCancelled:
      return "dial budget acquisition cancelled";
    case DialBudgetError::GenerationMismatch:
      return "network generation mismatch during dial wait";
    case DialBudgetError::ManagerClosed:
      return "dial budget manager is closed";
  }
  return "dial budget manager is closed";
}

uint64_t& DialCounters::active(DialFlowClass cls) noexcept {
  switch (cls) {
    case DialFlowClass::Recovery:
      return active_recovery;
    case DialFlowClass::Background:
      return active_background;
    case DialFlowClass::UserFlow:
      break;
  }
  return active_user;
}

uint64_t& DialCounters::waiting(DialFlowClass cls) noexcept {
  switch (cls) {
    case DialFlowClass::Recovery:
      return waiting_recovery;
    case DialFlowClass::Background:
      return waiting_background;
    case DialFlowClass::UserFlow:
      break;
  }
  return waiting_user;
}

// The waiting counters give the classes their priority. With limits 4 and 2, nobody waiting, and
// one user and two background dials active, the total is 3: a user or recovery dial gets the
// fourth slot, while background is refused because 2 < 2 fails. One waiting user flow would also
// turn recovery away despite the room.
bool dial_admits(DialFlowClass cls, const DialCounters& c, DialLimits limits) noexcept {
  const bool room = c.active_total() < limits.max_establishment;
  switch (cls) {
    case DialFlowClass::UserFlow:
      return room;
    case DialFlowClass::Recovery:
      return c.waiting_user == 0 && room;
    case DialFlowClass::Background:
      return c.waiting_user == 0 && c.waiting_recovery == 0 && c.active_background < limits.max_background &&
             room;
  }
  return false;
}

std::string dial_budget_status_json(const DialBudgetStatus& s) {
  std::string out;
  out.reserve(128);
  fmt::format_to(std::back_inserter(out),
                 R"({{"generation":{},"is_mobile":{},"max_establishment":{},"max_background":{},)"
                 R"("active_user":{},"active_recovery":{},"active_background":{},"active_total":{},)"
                 R"("waiting_user":{},"waiting_recovery":{},"waiting_background":{}}})",
                 s.generation, s.is_mobile, s.max_establishment, s.max_background, s.active_user,
                 s.active_recovery, s.active_background, s.active_total, s.waiting_user, s.waiting_recovery,
                 s.waiting_background);
  return out;
}

namespace {
// Stops at 0, because an unsigned counter that wrapped to 2^64-1 would look to dial_admits like a
// full budget or an endless queue.
void saturating_decrement(uint64_t& v) noexcept {
  if (v > 0) --v;
}
}  // namespace

// ---- Permits --------------------------------------------------------------------

DialPermit& DialPermit::operator=(DialPermit&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::move(other.budget_);
    class_ = other.class_;
    generation_ = other.generation_;
  }
  return *this;
}

DialPermit::~DialPermit() { give_back(); }

void DialPermit::give_back() noexcept {
  // The move empties budget_, so a second call, or the destructor of a moved-from permit, finds
  // null and releases nothing.
  if (auto budget = std::move(budget_)) budget->spawn_release(true, class_);
}

// A place in a class's waiting counter. Given back exactly once: either
// taken back under the mutex by the woken request itself, or by a release
// task when the request ends (cancelled or abandoned) while holding it.
class DialBudget::QueuePlace {
 public:
  QueuePlace(DialBudget* budget, DialFlowClass cls) : budget_(budget), class_(cls) {}
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace() {
    if (budget_) budget_->spawn_release(false, class_);
  }
  // Called with the mutex held.
  void take_back(DialCounters& counters) {
    saturating_decrement(counters.waiting(class_));
    budget_ = nullptr;
  }

 private:
  // A raw pointer is enough: acquire declares its owning self before the place, so the budget
  // outlives it and shared_from_this still works in the destructor. Null once the place has been
  // taken back.
  DialBudget* budget_;
  DialFlowClass class_;
};

// ---- Budget ------------------------------------------------------------------------

std::shared_ptr<DialBudget> DialBudget::create(rt::Executor executor) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // acquire and spawn_release call shared_from_this.
  return std::shared_ptr<DialBudget>(new DialBudget(std::move(executor)));
}

void DialBudget::set_fixed_limits(std::optional<DialLimits> limits) {
  std::lock_guard lock(limits_mutex_);
  fixed_limits_ = limits;
}

DialLimits DialBudget::current_dial_limits() const {
  {
    std::lock_guard lock(limits_mutex_);
    if (fixed_limits_) return *fixed_limits_;
  }
  const core::EstablishmentBudget b = core::global_establishment_budget(core::is_mobile());
  return {b.max_establishment, b.max_background};
}

rt::Task<rt::Result<DialPermit, DialBudgetError>> DialBudget::acquire(
    DialFlowClass cls, std::optional<rt::CancellationToken> cancel) {
  const auto self = shared_from_this();  // kept alive while the request runs
  // Taken once for the whole request, so later rounds compare against the network it began on, and
  // the permit carries this value.
  const uint64_t start_generation = generation();
  if (cancel && cancel->is_cancelled()) co_return rt::err(DialBudgetError::AcquireCancelled);
  for (;;) {
    // Attempt.
    const DialLimits limits = current_dial_limits();
    rt::AsyncMutex::Guard guard = co_await mutex_.lock();
    if (generation() != start_generation) co_return rt::err(DialBudgetError::GenerationMismatch);
    if (dial_admits(cls, counters_, limits)) {
      // The check and the increment share one hold of the mutex, so two requests cannot both take
      // the last slot.
      ++counters_.active(cls);
      guard.unlock();
      co_return DialPermit(self, cls, start_generation);
    }

    // Queue: the wake-up is registered before the mutex is let go.
    ++counters_.waiting(cls);
    // From here place owns the increment above, so leaving early, or destroying the suspended
    // coroutine, still lowers the counter.
    QueuePlace place(this, cls);
    rt::Task<void> wake = notify_.notified();
    guard.unlock();

    if (cancel) {
      const WaitOutcome outcome = co_await select_cancelled_or_notified(cancel->cancelled(), std::move(wake));
      if (outcome == WaitOutcome::Cancelled) co_return rt::err(DialBudgetError::AcquireCancelled);
    } else {
      co_await std::move(wake);
    }

    // Woken: give the queue place back here, then re-check the generation.
    guard = co_await mutex_.lock();
    place.take_back(counters_);
    const uint64_t now_generation = generation();
    if (now_generation != start_generation) {
      core::log_debug("DialBudget: generation advanced ({} -> {}) while waiting for {}", start_generation,
                      now_generation, flow_class_name(cls));
      // Lowering the waiting counter can by itself make room for a lower class, so the other
      // waiters must look again.
      notify_.notify_all();
      co_return rt::err(DialBudgetError::GenerationMismatch);
    }
    guard.unlock();
    // The notification may have won against a cancellation that arrived at about the same time;
    // without this check the cancelled request could go on to take a slot.
    if (cancel && cancel->is_cancelled()) co_return rt::err(DialBudgetError::AcquireCancelled);
  }
}

rt::Task<bool> DialBudget::can_admit(DialFlowClass cls) {
  const DialLimits limits = current_dial_limits();
  rt::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return dial_admits(cls, counters_, limits);
}

void DialBudget::set_generation(uint64_t generation) {
  if (generation == 0) return;
  // Stored before the wake-up, so that woken requests read the new value and fail. Setting the
  // current value again merely makes them retry.
  generation_.store(generation, std::memory_order_release);
  notify_.notify_all();
  core::log_line("DialBudget: generation changed to {}", generation);
}

rt::Task<DialBudgetStatus> DialBudget::snapshot() {
  const DialLimits limits = current_dial_limits();
  rt::AsyncMutex::Guard guard = co_await mutex_.lock();
  const DialCounters& c = counters_;
  co_return DialBudgetStatus{generation(),          core::is_mobile(),   limits.max_establishment,
                             limits.max_background, c.active_user,       c.active_recovery,
                             c.active_background,   c.active_total(),    c.waiting_user,
                             c.waiting_recovery,    c.waiting_background};
}

rt::Task<void> DialBudget::release_active_slot(std::shared_ptr<DialBudget> budget, DialFlowClass cls) {
  // The budget parameter lives in the coroutine frame and is destroyed after guard, so the mutex
  // is unlocked before the budget can go away.
  rt::AsyncMutex::Guard guard = co_await budget->mutex_.lock();
  saturating_decrement(budget->counters_.active(cls));
  budget->notify_.notify_all();
}

rt::Task<void> DialBudget::release_waiting_slot(std::shared_ptr<DialBudget> budget, DialFlowClass cls) {
  rt::AsyncMutex::Guard guard = co_await budget->mutex_.lock();
  saturating_decrement(budget->counters_.waiting(cls));
  // No active slot came free, yet waiting_user going from 1 to 0 can let a recovery request in.
  budget->notify_.notify_all();
}

// Lowering a counter needs a co_await on the mutex, which a destructor cannot do, so the work goes
// to a task that holds its own reference to the budget.
void DialBudget::spawn_release(bool active, DialFlowClass cls) {
  auto self = shared_from_this();
  rt::spawn_detached(executor_, active ? release_active_slot(std::move(self), cls)
                                       : release_waiting_slot(std::move(self), cls));
}

const std::shared_ptr<DialBudget>& dial_budget() {
  // Made on first use: it needs the runtime, which a part made when the
  // engine is loaded must not build.
  auto& learned = learned_state();
  // Concurrent first callers wait here until the budget is built, so the read below needs no lock.
  std::call_once(learned.dial_budget_made,
                 [&] { learned.dial_budget = DialBudget::create(core::engine_executor()); });
  return learned.dial_budget;
}

rt::Task<DialBudgetStatus> dial_budget_snapshot() { return dial_budget()->snapshot(); }

}  // namespace zelpor::net
