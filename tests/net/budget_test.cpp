/*
 * Tests the rule that decides whether a dial may start, then the budget that applies it to
 * concurrent requests. The first tests call the rule and the text helpers directly. The rest share
 * a fixture that owns a runtime and one budget: they fill the budget with held permits, spawn
 * further requests that must wait, and then release, cancel or change the limits or the
 * generation. Waiting happens in runtime tasks, so a test polls the status snapshot until a
 * request shows up as queued before it takes the next step.
 */
#include "net/budget.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.h"
#include "engine/c_api.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/time.h"
#include "support/fresh_engine.h"
#include "support/stderr_capture.h"

namespace zelpor::net {
namespace {

using namespace std::chrono_literals;
using AcquireResult = rt::Result<DialPermit, DialBudgetError>;
using DialFlowClass::Background;
using DialFlowClass::Recovery;
using DialFlowClass::UserFlow;

TEST(DialAdmission, RuleTable) {
  struct Case {
    DialFlowClass cls;
    DialCounters counters;
    bool granted;
  };
  // Ten dials in total, at most six of them Background. The two limits apply together: with 4 user
  // and 5 background dials the total is 9 and one more Background is granted, while with 5 and 5
  // the total is 10 and it is refused although its own cap has room.
  const DialLimits limits{10, 6};
  const Case cases[] = {
      {UserFlow, {}, true},
      {UserFlow, {.active_user = 5, .active_recovery = 3, .active_background = 2}, false},
      {UserFlow, {.active_user = 9, .waiting_user = 4}, true},
      {Recovery, {.waiting_user = 1}, false},
      {Recovery, {.active_user = 9}, true},
      {Recovery, {.active_recovery = 10}, false},
      {Background, {.waiting_user = 1}, false},
      {Background, {.waiting_recovery = 1}, false},
      {Background, {.active_background = 6}, false},
      {Background, {.active_user = 4, .active_background = 5}, true},
      {Background, {.active_user = 5, .active_background = 5}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dial_admits(c.cls, c.counters, limits), c.granted)
        << flow_class_name(c.cls) << " total=" << c.counters.active_total();
}

TEST(DialBudgetTexts, ErrorsAndJson) {
  EXPECT_EQ(dial_budget_error_text(DialBudgetError::AcquireCancelled), "dial budget acquisition cancelled");
  EXPECT_EQ(dial_budget_error_text(DialBudgetError::GenerationMismatch),
            "network generation mismatch during dial wait");
  // The JSON is compared as a whole string, so the order of the keys counts too. A default status
  // starts at generation 1 with both limits 0.
  EXPECT_EQ(
      dial_budget_status_json({}),
      R"({"generation":1,"is_mobile":false,"max_establishment":0,"max_background":0,"active_user":0,)"
      R"("active_recovery":0,"active_background":0,"active_total":0,"waiting_user":0,"waiting_recovery":0,)"
      R"("waiting_background":0})");
}

// A budget of its own on its own runtime; the limits follow the engine's
// installed profile unless a test fixes them.
class Budget : public test::FreshEngine {
 protected:
  template <class T>
  T run(rt::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  DialBudgetStatus status() { return run(budget->snapshot()); }

  // Polls until the counters settle (releases run in small tasks).
  bool eventually(std::function<bool(const DialBudgetStatus&)> pred) {
    // Up to 2000 checks with a 1 ms sleep after each, so a condition that never holds fails after
    // two seconds or more instead of hanging the test.
    for (int i = 0; i < 2000; ++i) {
      if (pred(status())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Permits released at the end of a test give their places back in small
  // tasks holding the budget; let them end before the runtime goes, or
  // their frames outlive it.
  void TearDown() override {
    EXPECT_TRUE(eventually([](const auto& s) {
      return s.active_total == 0 && s.waiting_user == 0 && s.waiting_recovery == 0 &&
             s.waiting_background == 0;
    }));
    // The counters can reach zero while a release task still holds its reference, hence the second
    // wait on the use count. It is bounded at 20 tries and does not fail the test.
    for (int i = 0; i < 20 && budget.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  }

  DialPermit grant(DialFlowClass cls) {
    // Blocks until the permit is granted, so call it only where the rule admits the class at once;
    // on a full budget with nothing to release it would never return.
    auto r = run(budget->acquire(cls));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  rt::JoinHandle<AcquireResult> queue(DialFlowClass cls,
                                      std::optional<rt::CancellationToken> token = std::nullopt) {
    // Returns before the request has run. A test has to wait for the matching waiting counter, or
    // what it does next may come before the request is queued.
    auto h = rt::spawn(rt.executor(), budget->acquire(cls, std::move(token)));
    return h;
  }

  // The fresh profile again, metered (a mobile network) or not.
  static void install_metered_profile(bool metered) {
    test::StderrCapture quiet;
    // Sends the installed generation number again, so the metered flag changes without a step in
    // the generation.
    SetNetworkProfileJson(("{\"generation\":" + std::to_string(test::installed_network_generation()) +
                           ",\"metered\":" + (metered ? "true" : "false") + "}")
                              .c_str());
  }

  // Must stay declared before the budget, which is created on its executor; members are destroyed
  // in reverse order, so the fixture's budget reference goes first.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 4}};
  std::shared_ptr<DialBudget> budget = DialBudget::create(rt.executor());
};

TEST_F(Budget, IdleSnapshot) {
  EXPECT_EQ(
      dial_budget_status_json(status()),
      R"({"generation":1,"is_mobile":false,"max_establishment":10,"max_background":6,"active_user":0,)"
      R"("active_recovery":0,"active_background":0,"active_total":0,"waiting_user":0,"waiting_recovery":0,)"
      R"("waiting_background":0})");
  // The existing budget picks up the new profile without being created again: its total falls from
  // 10 to 8.
  install_metered_profile(true);
  EXPECT_EQ(status().is_mobile, true);
  EXPECT_EQ(status().max_establishment, 8u);
}

TEST_F(Budget, EleventhUserFlowQueuesUntilARelease) {
  std::vector<DialPermit> held;
  // 4 + 3 + 3 permits reach the total of 10, with Background at 3 of 6, so it is the total that
  // holds the eleventh back.
  for (int i = 0; i < 4; ++i) held.push_back(grant(UserFlow));
  for (int i = 0; i < 3; ++i) held.push_back(grant(Recovery));
  for (int i = 0; i < 3; ++i) held.push_back(grant(Background));
  EXPECT_EQ(status().active_total, 10u);
  auto eleventh = queue(UserFlow);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_user == 1; }));
  EXPECT_FALSE(eleventh.is_finished());
  held.pop_back();  // a background slot goes back
  auto r = run(eleventh.join());
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(r->value().flow_class(), UserFlow);
  EXPECT_TRUE(eventually([](const auto& s) {
    return s.active_user == 5 && s.active_background == 2 && s.waiting_user == 0 && s.active_total == 10;
  }));
}

TEST_F(Budget, RecoveryAndBackgroundWaitBehindQueuedUsers) {
  std::vector<DialPermit> held;
  for (int i = 0; i < 10; ++i) held.push_back(grant(Recovery));
  auto user = queue(UserFlow);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_user == 1; }));
  budget->set_fixed_limits(DialLimits{12, 6});  // room now, but a user flow is queued
  EXPECT_FALSE(run(budget->can_admit(Recovery)));
  EXPECT_FALSE(run(budget->can_admit(Background)));
  auto recovery = queue(Recovery);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_recovery == 1; }));
  // A new user flow is granted in the same situation.
  held.push_back(grant(UserFlow));
  EXPECT_EQ(status().waiting_user, 1u);  // can_admit changed nothing
  // The total drops from 11 to 10, which leaves room within 12 for both the queued user flow and
  // the queued recovery.
  held.pop_back();                       // a release wakes everyone: the queued user flow goes first
  ASSERT_TRUE(run(user.join()).value().ok());
  ASSERT_TRUE(run(recovery.join()).value().ok());
}

TEST_F(Budget, BackgroundCap) {
  std::vector<DialPermit> held;
  // Six of ten places are in use, so the Background cap alone makes the seventh wait.
  for (int i = 0; i < 6; ++i) held.push_back(grant(Background));
  auto seventh = queue(Background);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_background == 1; }));
  EXPECT_EQ(status().active_total, 6u);
  budget->set_fixed_limits(DialLimits{10, 7});
  EXPECT_FALSE(seventh.is_finished());  // a change of limits alone wakes nobody
  held.push_back(grant(UserFlow));
  held.pop_back();  // any release wakes the waiters, who see the new limit
  ASSERT_TRUE(run(seventh.join()).value().ok());
}

TEST_F(Budget, GenerationChangeFailsQueuedRequests) {
  std::vector<DialPermit> held;
  // These permits stay held through the generation change and still fill the budget afterwards,
  // which is why a later user flow has to queue as well.
  for (int i = 0; i < 10; ++i) held.push_back(grant(UserFlow));
  auto a = queue(UserFlow);
  auto b = queue(Recovery);
  auto c = queue(Background);
  ASSERT_TRUE(eventually(
      [](const auto& s) { return s.waiting_user + s.waiting_recovery + s.waiting_background == 3; }));

  testing::internal::CaptureStderr();
  // Zero is ignored: it logs nothing, and the waiters later report a step from 1 to 2.
  budget->set_generation(0);
  // Needed before the change to 2, because the waiters' own message is a debug line.
  core::set_verbose_logging(true);
  budget->set_generation(2);
  // All three are joined before the captured log is read, so their messages are already in it.
  for (auto* h : {&a, &b, &c}) {
    auto r = run(h->join());
    ASSERT_TRUE(r && !r->ok());
    EXPECT_EQ(r->error(), DialBudgetError::GenerationMismatch);
  }
  core::set_verbose_logging(false);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("DialBudget: generation changed to 2\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("DialBudget: generation changed to 0"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG] DialBudget: generation advanced (1 -> 2) while waiting for Recovery\n"),
            std::string::npos);
  EXPECT_TRUE(eventually([](const auto& s) {
    return s.generation == 2 && s.waiting_user == 0 && s.waiting_recovery == 0 && s.waiting_background == 0;
  }));

  // The same value again logs and wakes; the woken re-check and queue again.
  auto d = queue(UserFlow);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_user == 1; }));
  testing::internal::CaptureStderr();
  budget->set_generation(2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DialBudget: generation changed to 2\n");
  // Gives the woken request time to check again; it must still be waiting, since its generation
  // did not change and the budget is still full.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(d.is_finished());
  held.pop_back();
  auto granted = run(d.join());
  ASSERT_TRUE(granted && granted->ok());
  EXPECT_EQ(granted->value().generation(), 2u);
}

TEST_F(Budget, CancellationAndAbandonmentGiveThePlaceBack) {
  rt::CancellationToken early;
  early.cancel();
  // The budget is empty, so a place is free, yet a token cancelled beforehand still makes the
  // request fail. The status must then equal an untouched one.
  auto r = run(budget->acquire(UserFlow, early));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), DialBudgetError::AcquireCancelled);
  EXPECT_EQ(status(), (DialBudgetStatus{1, false, 10, 6}));

  std::vector<DialPermit> held;
  for (int i = 0; i < 10; ++i) held.push_back(grant(UserFlow));
  rt::CancellationToken token;
  auto cancelled = queue(Recovery, token);
  auto abandoned = queue(UserFlow);
  ASSERT_TRUE(eventually([](const auto& s) { return s.waiting_recovery == 1 && s.waiting_user == 1; }));
  // The queued request holds a copy of this token, and cancelling the original reaches it.
  token.cancel();
  auto cr = run(cancelled.join());
  ASSERT_TRUE(cr && !cr->ok());
  EXPECT_EQ(cr->error(), DialBudgetError::AcquireCancelled);
  // An aborted task never returns a result, so its join is empty; its place in the queue must be
  // given back all the same.
  abandoned.abort();
  EXPECT_FALSE(run(abandoned.join()).has_value());
  EXPECT_TRUE(eventually([](const auto& s) { return s.waiting_recovery == 0 && s.waiting_user == 0; }));
  held.clear();
  EXPECT_TRUE(eventually([](const auto& s) { return s.active_total == 0; }));
}

TEST_F(Budget, FixedLimits) {
  budget->set_fixed_limits(DialLimits{1, 1});
  // With a total of 1, a single Background dial is enough to shut out even a user flow. Clearing
  // the fixed limits brings back the profile's total of 10, of which one is used.
  auto one = grant(Background);
  EXPECT_FALSE(run(budget->can_admit(UserFlow)));
  budget->set_fixed_limits(std::nullopt);
  EXPECT_TRUE(run(budget->can_admit(UserFlow)));
}

}  // namespace
}  // namespace zelpor::net
