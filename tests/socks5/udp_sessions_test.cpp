#include "socks5/udp_sessions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/stderr_capture.h"

namespace zelpor::socks5 {
namespace {

using Kind = UdpAdmission::Kind;

std::string target(size_t i) { return "10.0.0." + std::to_string(i) + ":53"; }

// A table holding `count` targets, each shaped by `shape` (its index and
// stats); the sessions the table handed out stay alive.
struct FilledTable {
  FilledTable(size_t max_sessions, size_t max_connecting) : table(max_sessions, max_connecting) {}
  void fill(size_t count, const std::function<void(size_t, UdpFlowStats&)>& shape) {
    for (size_t i = 0; i < count; ++i) {
      auto admission = table.admit_udp_datagram(target(i), association, UdpPayload(10));
      ASSERT_EQ(admission.kind, Kind::Created) << i << " " << admission.reason;
      shape(i, *admission.created->stats);
      sessions.push_back(std::move(*admission.created));
    }
  }
  size_t cancelled() const {
    size_t n = 0;
    for (const auto& s : sessions) n += s.cancel.is_cancelled();
    return n;
  }
  rt::CancellationToken association;
  UdpSessionTable table;
  std::vector<NewUdpSession> sessions;
};

void established(UdpFlowStats& s, uint64_t up, uint64_t down, int64_t age_ms) {
  s.mark_established();
  s.uplink_packets = up;
  s.downlink_packets = down;
  s.last_activity_ms = static_cast<uint64_t>(static_cast<int64_t>(unix_millis_now()) - age_ms);
}

TEST(UdpSessionTable, NewTargetAdmission) {
  struct Case {
    const char* name;
    size_t max_sessions, max_connecting, count;
    std::function<void(size_t, UdpFlowStats&)> shape;
    Kind kind;
    std::string_view reason;
    size_t size_after, cancelled_after;
  } cases[] = {
      {"idle sweep empties a table of silent targets",
       64,
       12,
       64,
       [](size_t, UdpFlowStats& s) { established(s, 5, 5, 90'000); },
       Kind::Created,
       {},
       1,
       64},
      {"lowest score is a live conversation", 64, 12, 64,
       [](size_t i, UdpFlowStats& s) { i == 7 ? established(s, 3, 1, 0) : established(s, 50, 50, 0); },
       Kind::Rejected, "Active conversations protected from eviction", 64, 0},
      {"only the lowest score is looked at", 64, 12, 64,
       [](size_t i, UdpFlowStats& s) {
         if (i != 7) return established(s, 0, 0, 0);
         s.uplink_packets = 3;  // still connecting, long silent: the lowest score, yet protected
         s.downlink_packets = 1;
         s.last_activity_ms = unix_millis_now() - 30'000;
       },
       Kind::Rejected, "Active conversations protected from eviction", 64, 0},
      {"lowest score evicted",
       64,
       12,
       64,
       [](size_t i, UdpFlowStats& s) { i == 7 ? established(s, 1, 0, 30'000) : established(s, 3, 1, 0); },
       Kind::Created,
       {},
       64,
       1},
      {"twelve still connecting", 64, 12, 12, [](size_t, UdpFlowStats&) {}, Kind::Rejected,
       "Concurrent connecting sessions limit reached", 12, 0},
      {"four connecting on mobile", 16, 4, 4, [](size_t, UdpFlowStats&) {}, Kind::Rejected,
       "Concurrent connecting sessions limit reached", 4, 0},
      {"idle connecting targets make room",
       64,
       12,
       12,
       [](size_t, UdpFlowStats& s) { s.last_activity_ms = unix_millis_now() - 61'000; },
       Kind::Created,
       {},
       1,
       12},
      {"clock set back an hour: nothing idle, nothing decayed", 64, 12, 64,
       [](size_t, UdpFlowStats& s) { established(s, 3, 1, -3'600'000); }, Kind::Rejected,
       "Active conversations protected from eviction", 64, 0},
      {"a table with no room at all", 0, 12, 0, [](size_t, UdpFlowStats&) {}, Kind::Rejected,
       "Session table full and no eligible candidates to evict", 0, 0},
  };
  for (const auto& c : cases) {
    FilledTable t(c.max_sessions, c.max_connecting);
    t.fill(c.count, c.shape);
    test::StderrCapture capture;
    auto admission = t.table.admit_udp_datagram("[2001:db8::1]:443", t.association, UdpPayload(100));
    capture.text();
    EXPECT_EQ(admission.kind, c.kind) << c.name;
    EXPECT_EQ(admission.reason, c.reason) << c.name;
    EXPECT_EQ(admission.created.has_value(), c.kind == Kind::Created) << c.name;
    EXPECT_EQ(t.table.size(), c.size_after) << c.name;
    EXPECT_EQ(t.cancelled(), c.cancelled_after) << c.name;
  }
}

TEST(UdpSessionTable, EvictionLogsAndCancelsTheLowestScore) {
  FilledTable t(3, 12);
  t.fill(3, [](size_t i, UdpFlowStats& s) { established(s, 10 - i, 1, 0); });
  // One instant for all three, so that the order is by traffic alone: a
  // score decays with age, and a pause between two fills would reorder them.
  const uint64_t last_activity = unix_millis_now();
  for (auto& session : t.sessions) session.stats->last_activity_ms = last_activity;
  auto candidates = t.table.udp_eviction_candidates(unix_millis_now());
  ASSERT_EQ(candidates.size(), 3u);
  for (const auto& c : candidates) EXPECT_TRUE(c.is_protected) << c.target;
  t.sessions[2].stats->downlink_packets = 0;  // 8 up, no answer: unprotected and lowest

  core::set_verbose_logging(true);
  test::StderrCapture capture;
  auto admission = t.table.admit_udp_datagram("new:1", t.association, UdpPayload(1));
  const std::string log = capture.text();
  core::set_verbose_logging(false);
  EXPECT_EQ(admission.kind, Kind::Created);
  EXPECT_TRUE(t.sessions[2].cancel.is_cancelled());
  EXPECT_FALSE(t.sessions[1].cancel.is_cancelled());
  EXPECT_NE(log.find("SOCKS5 UDP: Evicting low-score target 10.0.0.2:53"), std::string::npos) << log;
}

TEST(UdpSessionTable, Scores) {
  struct Case {
    uint64_t up, down;
    bool established;
    int64_t age_ms;
    double score;
  } cases[] = {
      {0, 0, false, 0, 10},    {5, 3, true, 9'000, 101.1},     {0, 0, true, 0, 1000},
      {2, 1, false, 1'000, 7}, {4, 0, true, -3'600'000, 1004},  // the clock went back: no decay
  };
  const uint64_t now = 1'700'000'000'000;
  for (const auto& c : cases) {
    UdpFlowStats s(static_cast<uint64_t>(static_cast<int64_t>(now) - c.age_ms), 0);
    s.uplink_packets = c.up;
    s.downlink_packets = c.down;
    if (c.established) s.mark_established();
    EXPECT_DOUBLE_EQ(udp_session_score(s, now), c.score) << c.up << "/" << c.down << " " << c.age_ms;
  }
}

TEST(UdpSessionTable, QueueLimitsPerTarget) {
  struct Case {
    size_t payload;
    size_t refused_at;  // 1-based
    std::string_view reason;
  } cases[] = {
      {100, 65, "Target packet queue capacity full"},
      {3000, 44, "Target buffered byte budget exceeded"},  // 43 x 3,000 + 3,000 > 131,072
  };
  for (const auto& c : cases) {
    rt::CancellationToken association;
    UdpSessionTable table(64, 12);
    auto first = table.admit_udp_datagram("t:1", association, UdpPayload(c.payload));
    ASSERT_EQ(first.kind, Kind::Created);
    for (size_t i = 2; i < c.refused_at; ++i) {
      ASSERT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(c.payload)).kind, Kind::Queued) << i;
    }
    auto refused = table.admit_udp_datagram("t:1", association, UdpPayload(c.payload));
    EXPECT_EQ(refused.kind, Kind::Rejected);
    EXPECT_EQ(refused.reason, c.reason);
    EXPECT_EQ(first.created->stats->buffered_bytes, (c.refused_at - 1) * c.payload);
  }
}

TEST(UdpSessionTable, ConnectingTargetsStillQueueAtTheLimit) {
  FilledTable t(64, 12);
  t.fill(12, [](size_t, UdpFlowStats&) {});
  EXPECT_EQ(t.table.admit_udp_datagram("13th:1", t.association, UdpPayload(1)).reason,
            "Concurrent connecting sessions limit reached");
  for (size_t i = 0; i < 12; ++i)
    EXPECT_EQ(t.table.admit_udp_datagram(target(i), t.association, UdpPayload(1)).kind, Kind::Queued);
}

// A target's established uplink, as the table sees it: it takes what it is
// given until it has ended.
struct RecordingUplink final : UdpInlineUplink {
  bool send(std::span<const uint8_t> payload) override {
    if (ended) return false;
    sent.push_back(payload.size());
    return true;
  }
  bool ended = false;
  std::vector<size_t> sent;
};

// With an uplink attached, a payload goes out at once unless something of
// the target still waits in its queue (that goes first); an uplink that has
// ended is let go, and its payloads are queued for the target again.
TEST(UdpSessionTable, AnAttachedUplinkTakesPayloadsOnlyWhileNothingIsQueued) {
  rt::CancellationToken association;
  UdpSessionTable table(64, 12);
  auto first = table.admit_udp_datagram("t:1", association, UdpPayload(3));
  ASSERT_EQ(first.kind, Kind::Created);
  UdpFlowStats& stats = *first.created->stats;
  auto uplink = std::make_shared<RecordingUplink>();
  table.attach_uplink("t:1", &stats, uplink);
  table.attach_uplink("t:2", &stats, uplink);  // no such target: nothing happens

  // The first payload still waits: the next one queues behind it.
  EXPECT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(5)).kind, Kind::Queued);
  EXPECT_TRUE(uplink->sent.empty());
  EXPECT_EQ(stats.buffered_bytes, 8u);

  // The pump has taken both: the next payloads go out at once.
  stats.release_buffered(8);
  for (size_t n : {7u, 9u})
    EXPECT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(n)).kind, Kind::Queued);
  EXPECT_EQ(uplink->sent, (std::vector<size_t>{7, 9}));
  EXPECT_EQ(stats.buffered_bytes, 0u);

  // Ended: the payload is queued, and the uplink is not asked again.
  uplink->ended = true;
  EXPECT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(11)).kind, Kind::Queued);
  EXPECT_EQ(stats.buffered_bytes, 11u);
  stats.release_buffered(11);
  uplink->ended = false;
  EXPECT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(13)).kind, Kind::Queued);
  EXPECT_EQ(uplink->sent, (std::vector<size_t>{7, 9}));
  EXPECT_EQ(stats.buffered_bytes, 13u);

  // A later session of the target takes no uplink meant for an older one.
  UdpFlowStats stranger(0, 0);
  table.attach_uplink("t:1", &stranger, uplink);
  stats.release_buffered(13);
  EXPECT_EQ(table.admit_udp_datagram("t:1", association, UdpPayload(15)).kind, Kind::Queued);
  EXPECT_EQ(stats.buffered_bytes, 15u);
}

TEST(UdpSessionTable, EndedSessionsAreReplacedAndRemovalIsByIdentity) {
  rt::CancellationToken association;
  UdpSessionTable table(64, 12);
  auto first = table.admit_udp_datagram("t:1", association, UdpPayload(3));
  auto old_stats = first.created->stats;
  first.created.reset();  // the session task ended: its queue closes
  auto second = table.admit_udp_datagram("t:1", association, UdpPayload(4));
  ASSERT_EQ(second.kind, Kind::Created);
  EXPECT_NE(second.created->stats, old_stats);
  EXPECT_EQ(second.created->stats->buffered_bytes, 4u);

  // The old session's late removal leaves the new one alone.
  table.remove_udp_session_if_current("t:1", old_stats.get());
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(second.created->cancel.is_cancelled());

  // A cancelled entry is replaced without another cancel.
  second.created->cancel.cancel();
  auto third = table.admit_udp_datagram("t:1", association, UdpPayload(5));
  EXPECT_EQ(third.kind, Kind::Created);

  table.remove_udp_session_if_current("t:1", third.created->stats.get());
  EXPECT_EQ(table.size(), 0u);
  EXPECT_TRUE(third.created->cancel.is_cancelled());
}

TEST(UdpSessionTable, AssociationEndCancelsEveryTarget) {
  rt::CancellationToken association;
  std::vector<NewUdpSession> sessions;
  {
    UdpSessionTable table(64, 12);
    for (size_t i = 0; i < 3; ++i)
      sessions.push_back(std::move(*table.admit_udp_datagram(target(i), association, {}).created));
  }
  for (const auto& s : sessions) EXPECT_TRUE(s.cancel.is_cancelled());

  // The target tokens are the association's children.
  UdpSessionTable table(64, 12);
  auto child = table.admit_udp_datagram("t:1", association, {});
  association.cancel();
  EXPECT_TRUE(child.created->cancel.is_cancelled());
}

}  // namespace
}  // namespace zelpor::socks5
