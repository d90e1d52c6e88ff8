// The endpoint list probe's tasks on a runtime of several workers, against
// UDP peers on loopback: every entry delivers its result, and an entry
// whose deadline comes before or during its ladder reports TIMEOUT.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/probe_peers.h"
#include "net/endpoint_probe.h"
#include "runtime/runtime.h"

namespace zelpor::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::datagram_of;
using test::UdpPeer;

std::vector<uint8_t> any_initiation() { return std::vector<uint8_t>(148, 1); }

class EndpointListTasks : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 4}};
};

TEST_F(EndpointListTasks, EveryEntryDeliversItsResult) {
  UdpPeer peer("127.0.0.1", 0, datagram_of(3, 60));
  ASSERT_TRUE(peer.ok());
  const std::string entry = "127.0.0.1:" + std::to_string(peer.port());
  std::string list;
  for (int i = 0; i < 45; ++i) list += entry + ",";
  const std::vector<EndpointProbeResult> results =
      runtime_.block_on(probe_endpoint_list(list, 600, &any_initiation));
  ASSERT_EQ(results.size(), 45u);
  for (const EndpointProbeResult& r : results) {
    EXPECT_EQ(r.endpoint, entry);
    EXPECT_EQ(r.stage, kEndpointProtocolRecognized);
    EXPECT_TRUE(r.is_alive);
  }
  EXPECT_EQ(peer.received().size(), 45u);
}

TEST_F(EndpointListTasks, DeadlineBeforeOrDuringTheLadderGivesTimeout) {
  UdpPeer silent("127.0.0.1", 0, {});
  ASSERT_TRUE(silent.ok());
  const std::string entry = "127.0.0.1:" + std::to_string(silent.port());
  const EndpointProbeResult timed_out{entry, "127.0.0.1", silent.port(),
                                      -1,    false,       std::string(kEndpointTimeout)};
  // Passed already: nothing is sent; a malformed entry is still malformed.
  EXPECT_EQ(runtime_.block_on(probe_endpoint(entry, 600, &any_initiation, Clock::now())), timed_out);
  EXPECT_EQ(runtime_.block_on(probe_endpoint("nonsense", 600, &any_initiation, Clock::now())).stage,
            kEndpointInvalidEndpoint);
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(silent.received().empty());
  // During the wait for a UDP answer: the address found stays.
  EXPECT_EQ(runtime_.block_on(probe_endpoint(entry, 600, &any_initiation, Clock::now() + 100ms)), timed_out);
  EXPECT_EQ(silent.received().size(), 1u);
}

}  // namespace
}  // namespace zelpor::net
