// The prober's pure rules (probe hosts, endpoint texts, ping output, the
// ranking, failure codes) and the helper-program runner.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/child_process.h"
#include "net/endpoint_probe.h"
#include "net/ping.h"
#include "net/probe_hosts.h"
#include "net/probe_results.h"
#include "runtime/runtime.h"

namespace zelpor::net {
namespace {

using namespace std::chrono_literals;

// Both functions run over one table, which keeps them in step: is_probe_host must say yes exactly
// where probe_host_name yields a name. A refused host gives nullopt, not an empty name.
TEST(ProbeHosts, AddressLiteralsAndPlainHostNamesOnly) {
  // One label of 300 letters, beyond both DNS limits: 63 bytes for a label and about 253 for a
  // whole name.
  const std::string long_name(300, 'a');
  // The host is a std::string because the last two rows hold NUL bytes. They are built with
  // explicit lengths, 10 and 15, since a plain literal would end at the first NUL and look like a
  // good address.
  const struct {
    std::string host;
    std::optional<std::string_view> name;  // what is resolved; nullopt: refused
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"relay.probe.test", "relay.probe.test"},
      {"a-b.c0", "a-b.c0"},
      // A fully qualified name is looked up without its dot.
      {"localhost.", "localhost"},
      {"relay.test.", "relay.test"},
      {"relay.0x7f", "relay.0x7f"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"relay.test..", std::nullopt},
      {".", std::nullopt},
      // What the resolver would read as an IPv4 address in another form.
      {"127.1", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"017.0.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"1.2.3", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {"127.1.", std::nullopt},
      {"", std::nullopt},
      {"-c2", std::nullopt},
      {"-", std::nullopt},
      {"a\r\nb", std::nullopt},
      {"a b", std::nullopt},
      {" relay.test", std::nullopt},
      {"[::1]", std::nullopt},
      {"relay.test:80", std::nullopt},
      {"x;reboot", std::nullopt},
      {long_name, std::nullopt},
      // An address literal followed by a NUL and more.
      {std::string("::8\0\0\x7f) 00", 10), std::nullopt},
      {std::string("127.0.0.1\0.evil", 15), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_host_name(c.host), c.name) << c.host;
    EXPECT_EQ(is_probe_host(c.host), c.name.has_value()) << c.host;
  }
}

// An authority is a host with an optional port. IPv6 needs brackets here and brackets accept
// nothing but an IPv6 literal, so both a bare "::1" and "[relay.test]:80" are refused. The port
// must be plain digits from 1 to 65535.
TEST(ProbeHosts, UrlAuthorities) {
  const struct {
    const char* authority;
    // The authority as it is to be used: brackets and port stay, but a final dot of the host goes,
    // so "localhost.:8080" becomes "localhost:8080".
    std::optional<std::string> named;
  } cases[] = {
      {"relay.test", "relay.test"},
      {"relay.test:8080", "relay.test:8080"},
      {"127.0.0.1:80", "127.0.0.1:80"},
      {"[::1]", "[::1]"},
      {"[::1]:443", "[::1]:443"},
      {"localhost.", "localhost"},
      {"localhost.:8080", "localhost:8080"},
      {"relay.test:0", std::nullopt},
      {"relay.test:+80", std::nullopt},
      {"relay.test:65536", std::nullopt},
      {"relay.test:", std::nullopt},
      {":80", std::nullopt},
      {"::1", std::nullopt},
      {"[relay.test]:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"-c2:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"relay.test/path", std::nullopt},
      {"a\r\nb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_url_authority(c.authority), c.named) << c.authority;
}

// Splitting is looser than the host check: "re lay", an empty host and any text in brackets pass,
// so a caller still has to judge the host. Port 0 and a leading plus are accepted too, unlike in a
// URL authority. Without brackets a second colon is refused, because it would be unclear where the
// port starts.
TEST(ProbeHosts, EndpointTexts) {
  const struct {
    const char* text;
    std::optional<HostPort> parsed;
  } cases[] = {
      {"relay.test:2408", HostPort{"relay.test", 2408}},
      {"  relay.test:2408 \t", HostPort{"relay.test", 2408}},
      {"re lay:1", HostPort{"re lay", 1}},
      {":500", HostPort{"", 500}},
      {"relay.test:+80", HostPort{"relay.test", 80}},
      {"relay.test:0", HostPort{"relay.test", 0}},
      {"[2001:db8::1]:4500", HostPort{"2001:db8::1", 4500}},
      {"[anything here]:7", HostPort{"anything here", 7}},
      {"relay.test", std::nullopt},
      {"relay.test:", std::nullopt},
      {"relay.test:65536", std::nullopt},
      {"relay.test:-1", std::nullopt},
      {"relay.test:+", std::nullopt},
      {"relay.test:80a", std::nullopt},
      {"a:b:80", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"[2001:db8::1]", std::nullopt},
      {"[2001:db8::1]:", std::nullopt},
      {"[2001:db8::1]x:80", std::nullopt},
      {"[2001:db8::1:80", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_host_port(c.text), c.parsed) << c.text;
}

// A reply's time is tried before the average of the summary, and the result is rounded to the
// nearest millisecond: 12.5 gives 13, 0.3 gives 0. "time=23ms" without a space does not count, so
// that row falls through to the average 20.6 and gives 21. A time of exactly 0 falls through as
// well. A summary followed by another line yields nothing.
TEST(PingOutput, LatencyFromReplyOrSummaryLine) {
  const struct {
    const char* output;
    // Empty when no latency can be read, which differs from a latency of 0. A value too large for
    // the type, such as 1e100, stops at INT64_MAX.
    std::optional<int64_t> latency;
  } cases[] = {
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.6 ms\n", 13},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=12.5 ms\n", 13},
      {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.3 ms\n", 0},
      {"reply: time=23ms TTL=57\nrtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\n", 21},
      {"Reply from 10.0.0.1: bytes=32 time=23ms TTL=57\n", std::nullopt},
      {"rtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\n", 21},
      {"rtt min/avg/max/mdev = 10.1/20.6", 21},
      {"rtt min/avg/max/mdev = 10.1 ms", std::nullopt},
      {"rtt min/avg/max/mdev = 10.1/20.6/30.2/5.0 ms\nlast time=7", std::nullopt},
      {"time=0 ms\nrtt min/avg/max/mdev = 1.0/2.4/3.0/0.5 ms", 2},
      {"time=-5 ms", std::nullopt},
      {"time=1e100 ms", INT64_MAX},
      {"PING host (1.2.3.4) 56(84) bytes of data.\n--- statistics ---\n1 packets transmitted, 0 received\n",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ping_latency(c.output), c.latency) << c.output;
}

// The "--" ends ping's options, so whatever follows is taken as the host even if it starts with a
// dash.
TEST(PingOutput, OneEchoWithTheWaitInWholeSecondsAndTheHostAfterTheOptions) {
  using Args = std::vector<std::string>;
  // 600 ms becomes 1 s: the wait is rounded up, so it is not shorter than the caller asked for, up
  // to the limit below.
  EXPECT_EQ(ping_arguments("127.0.0.1", 600), (Args{"-n", "-c", "1", "-W", "1", "--", "127.0.0.1"}));
  EXPECT_EQ(ping_arguments("relay.test", 1), (Args{"-n", "-c", "1", "-W", "1", "--", "relay.test"}));
  EXPECT_EQ(ping_arguments("relay.test", 2000), (Args{"-n", "-c", "1", "-W", "2", "--", "relay.test"}));
  // One millisecond over 2 s already costs a whole further second.
  EXPECT_EQ(ping_arguments("relay.test", 2001), (Args{"-n", "-c", "1", "-W", "3", "--", "relay.test"}));
  // The time-out is at most 8 s, whatever the caller asks for.
  EXPECT_EQ(ping_arguments("relay.test", 8001), (Args{"-n", "-c", "1", "-W", "8", "--", "relay.test"}));
  // Rounding up by adding 999 would wrap around here and give 0 s, so this row pins that the limit
  // holds for the largest input too.
  EXPECT_EQ(ping_arguments("relay.test", UINT64_MAX), (Args{"-n", "-c", "1", "-W", "8", "--", "relay.test"}));
}

// Fills in just the fields the ranking tests vary. The second and third fields are fixed, and
// silent results are given a time of -1.
EndpointProbeResult result(std::string name, std::string_view stage, int64_t rtt_ms, bool alive) {
  return EndpointProbeResult{std::move(name), "", 1, rtt_ms, alive, std::string(stage)};
}

// Reduces results to their names, so a failed comparison prints the two orders and nothing else.
std::vector<std::string> names_of(const std::vector<EndpointProbeResult>& results) {
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.endpoint);
  return names;
}

// The class outweighs the time: A leads with 40 ms, and B with 5 ms stands before D with 3 ms. D
// precedes C on time, 3 ms against 10 ms. F and E are not alive and keep their input order,
// although their failure stages differ.
TEST(EndpointRanking, AliveFirstThenClassThenTime) {
  std::vector<EndpointProbeResult> results = {
      result("F", kEndpointInvalidEndpoint, -1, false), result("E", kEndpointTimeout, -1, false),
      result("C", kEndpointTcpSynResponsive, 10, true), result("D", kEndpointIcmpEchoResponsive, 3, true),
      result("B", kEndpointUdpResponsive, 5, true),     result("A", kEndpointProtocolRecognized, 40, true),
  };
  rank_endpoint_results(results);
  EXPECT_EQ(names_of(results), (std::vector<std::string>{"A", "B", "D", "C", "F", "E"}));
}

// All three live results took 4 ms, and t2 is an ICMP reply between two TCP ones. They keep their
// order only if ICMP and TCP SYN share a class and the sort is stable.
TEST(EndpointRanking, TiesAndSilentResultsKeepTheirOrder) {
  std::vector<EndpointProbeResult> results = {
      result("s1", kEndpointDnsResolutionFailed, -1, false),
      result("t1", kEndpointTcpSynResponsive, 4, true),
      result("s2", kEndpointTimeout, -1, false),
      result("t2", kEndpointIcmpEchoResponsive, 4, true),
      result("s3", kEndpointConnectFailed, -1, false),
      result("t3", kEndpointTcpSynResponsive, 4, true),
  };
  rank_endpoint_results(results);
  EXPECT_EQ(names_of(results), (std::vector<std::string>{"t1", "t2", "t3", "s1", "s2", "s3"}));
}

TEST(EndpointList, CommaSeparatedTrimmedEntries) {
  // Entries that are blank after trimming are dropped, so doubled and trailing commas do no harm.
  EXPECT_EQ(split_endpoint_list(" p.test:1 ,, q.test:2, "),
            (std::vector<std::string>{"p.test:1", "q.test:2"}));
  // Duplicates are kept: the list is split, not made unique.
  EXPECT_EQ(split_endpoint_list("a:1,a:1"), (std::vector<std::string>{"a:1", "a:1"}));
  EXPECT_TRUE(split_endpoint_list("").empty());
  EXPECT_TRUE(split_endpoint_list(" , ,\t,").empty());
}

// Typed errors are judged by their kind or status, and errors that carry just a text by the words
// in it.
TEST(UplinkFailure, ClassifiedByErrorKind) {
  using ws::ConnectionError;
  const auto io = [](rt::IoErrorKind kind) { return ConnectionError::io(rt::IoError::from_kind(kind)); };
  // Sets the status alone and leaves the other fields of the handshake error at their defaults.
  const auto rejected = [](int32_t status) {
    ws::WsHandshakeError e;
    e.status_code = status;
    return ConnectionError::handshake(e);
  };
  // For texts the TLS words are looked at first, but they count only on a TLS attempt. "handshake
  // then reset" is therefore a TLS failure with tls set, and without it the word "reset" makes it
  // DPI blocking. What matches no rule, such as status 403, ends as host unreachable.
  const struct {
    ConnectionError error;
    bool tls;
    std::string_view code;
  } cases[] = {
      {io(rt::IoErrorKind::ConnectionReset), true, kUplinkFailureDpiBlocked},
      {io(rt::IoErrorKind::ConnectionAborted), true, kUplinkFailureDpiBlocked},
      {io(rt::IoErrorKind::BrokenPipe), false, kUplinkFailureDpiBlocked},
      {io(rt::IoErrorKind::TimedOut), true, kUplinkFailureConnectTimeout},
      {io(rt::IoErrorKind::WouldBlock), true, kUplinkFailureConnectTimeout},
      {io(rt::IoErrorKind::ConnectionRefused), true, kUplinkFailureHostUnreachable},
      {rejected(429), true, kUplinkFailureRateLimited429},
      {rejected(1015), true, kUplinkFailureRateLimited429},
      {rejected(1027), true, kUplinkFailureRateLimited429},
      {rejected(403), true, kUplinkFailureHostUnreachable},
      {ConnectionError::timeout(), true, kUplinkFailureConnectTimeout},
      {ConnectionError::canceled(), false, kUplinkFailureConnectTimeout},
      {ConnectionError::other("TLS alert"), true, kUplinkFailureTlsHandshakeFailed},
      {ConnectionError::other("TLS alert"), false, kUplinkFailureHostUnreachable},
      {ConnectionError::other("bad Certificate"), true, kUplinkFailureTlsHandshakeFailed},
      {ConnectionError::other("handshake then reset"), true, kUplinkFailureTlsHandshakeFailed},
      {ConnectionError::other("handshake then reset"), false, kUplinkFailureDpiBlocked},
      {ConnectionError::other("could not resolve"), true, kUplinkFailureHostResolutionFailed},
      {ConnectionError::other("DNS failure"), false, kUplinkFailureHostResolutionFailed},
      {ConnectionError::other("dpi"), false, kUplinkFailureDpiBlocked},
      {ConnectionError::other(""), true, kUplinkFailureHostUnreachable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_probe_failure(c.error, c.tls), c.code)
        << uplink_error_reason(c.error) << " tls=" << c.tls;
}

// The mapping has no failure result: unknown and negative numbers get the anycast kind too.
TEST(UplinkKinds, TwoThreeAndFourNamedEverythingElseAnycast) {
  EXPECT_EQ(probe_kind_of(2), ProbeKind::WorkerTcpV2);
  EXPECT_EQ(probe_kind_of(3), ProbeKind::WorkerApiWs);
  EXPECT_EQ(probe_kind_of(4), ProbeKind::WarpHandshake);
  for (int32_t other : {0, 1, 5, -1, 1000})
    EXPECT_EQ(probe_kind_of(other), ProbeKind::AnycastDomains) << other;
}

// ---- The helper-program runner -----------------------------------------------

class ProgramRun : public ::testing::Test {
 protected:
  // The random suffix keeps test processes that run at the same time out of each other's
  // directories.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("probe-run-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Blocks the test thread until the program has ended or the limit has passed. The result is
  // empty when the run failed.
  std::optional<std::string> run(std::vector<std::string> arguments, std::chrono::milliseconds limit) {
    return runtime_.block_on(run_program("/bin/sh", std::move(arguments), limit));
  }
  // Gives 0 when the file is missing or empty. Callers must check for that before kill(), because
  // pid 0 there means the caller's own process group.
  pid_t read_pid(const std::string& name) const {
    std::ifstream in(dir_ / name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::filesystem::path dir_;
  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(ProgramRun, CapturesStandardOutputWithTheNumericLocale) {
  // The script shows three things at once. The line sent to standard error is missing from the
  // output, LC_ALL is C, which makes programs print numbers with a decimal point, and read fails
  // at once because standard input is at its end. An open input could hold the shell until the
  // limit.
  const auto output =
      run({"-c", "echo out; echo err >&2; echo \"LC_ALL=$LC_ALL\"; read x || echo no-input"}, 5s);
  ASSERT_TRUE(output);
  EXPECT_EQ(*output, "out\nLC_ALL=C\nno-input\n");
}

TEST_F(ProgramRun, DeadlineKillsTheProcessGroupAndReapsTheChild) {
  const std::string pids = (dir_ / "pids").string();
  const auto started = std::chrono::steady_clock::now();
  // The shell writes the pid of its background sleep, then its own, and then waits. Both files
  // should thus exist when the 300 ms are over, and the shell cannot end by itself before the 30 s
  // sleep does.
  const auto output =
      run({"-c", "sleep 30 & echo $! > " + pids + ".bg; echo $$ > " + pids + "; wait"}, 300ms);
  EXPECT_FALSE(output);
  // Far below the 30 s of the sleep, so the run was cut short, yet with plenty of room for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const pid_t child = read_pid("pids");
  ASSERT_GT(child, 0);
  // Reaped before the run returned: not even a zombie is left.
  EXPECT_EQ(::kill(child, 0), -1);
  // Signal 0 only asks whether the process exists, and a zombie still counts as existing. The
  // errno check rules out -1 for another reason, such as a missing permission.
  EXPECT_EQ(errno, ESRCH);
  // The background job of the group was killed too (its new parent reaps it).
  const pid_t background = read_pid("pids.bg");
  ASSERT_GT(background, 0);
  bool gone = false;
  // Polls for up to about 5 s, 500 times 10 ms, since the moment at which the orphan is reaped is
  // not in this process's hands.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(background, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(ProgramRun, OnlyAbsolutePathsRun) {
  // A bare name is refused even though a shell would find it through PATH.
  EXPECT_FALSE(runtime_.block_on(run_program("sh", {"-c", "echo hi"}, 5s)));
  // A program that cannot be started gives an empty result, like one that ran out of time.
  EXPECT_FALSE(runtime_.block_on(run_program((dir_ / "missing").string(), {}, 5s)));
}

TEST_F(ProgramRun, ProgramsAreFoundInAbsolutePathDirectoriesOnly) {
  const std::filesystem::path program = dir_ / "probe-helper";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before its mode is changed.
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  const char* saved = std::getenv("PATH");
  // Copied because a later setenv() may invalidate the pointer that getenv() returned.
  const std::string old_path = saved != nullptr ? saved : "";
  ::setenv("PATH", ("relative:/nonexistent::" + dir_.string()).c_str(), 1);
  // The search has to pass a relative entry, a missing directory and an empty entry, which by
  // convention means the current directory, before it reaches the right one.
  EXPECT_EQ(find_program("probe-helper"), program.string());
  ::setenv("PATH", ".", 1);
  const auto cwd = std::filesystem::current_path();
  // The helper now lies in the current directory, so a search that honoured "." would find it and
  // fail the next check.
  std::filesystem::current_path(dir_);
  EXPECT_EQ(find_program("probe-helper"), std::nullopt);
  // The old directory and PATH come back before TearDown deletes the directory the process is
  // standing in.
  std::filesystem::current_path(cwd);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(find_program("probe-helper-that-does-not-exist"), std::nullopt);
}

}  // namespace
}  // namespace zelpor::net
