// The built engine driven from outside: argument errors with their exact
// standard-error text and exit code, the readiness line, the banner, the
// listening port, start failures and the pacing of failed accepts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/cli.h"
#include "support/child_process.h"
#include "support/loopback.h"

namespace zelpor::test {
namespace core = zelpor::core;
namespace {

using namespace std::chrono_literals;

// Runs the engine executable as a child process and judges it by what a caller can see: exit code,
// standard output, standard error and whether a port accepts connections. A command line goes
// through engine_args, or is written out in full when a system tool has to start the engine, and
// then into a ChildProcess. Tests of failure wait for the exit before they compare texts. Tests of
// a running engine wait for the first line on standard output, and only then connect, read limits
// or measure. Two tests use the engine's default ports, so these must be free on the machine.
const std::string kEngine = ZELPOR_PROXY_HOST;
const std::string kSecret = "0123456789abcdef0123456789abcdef";
// Adjacent literals join into one string: four rows of seven copies of the same three-byte
// character, 28 in all. The banner tests look for this line directly before the banner text, so a
// different length in the engine fails them.
const std::string kSeparator =
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81"
    "\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81\xE2\x94\x81";

// Takes the arguments by value and puts the program path in front, so {"-h"} becomes {kEngine,
// "-h"}. Tests that start the engine through prlimit or setpriv can't use it, because there the
// tool's path must come first.
std::vector<std::string> engine_args(std::vector<std::string> rest) {
  rest.insert(rest.begin(), kEngine);
  return rest;
}

// Builds the expected text in this process from the engine's own function, with the path the child
// is started under. The rows therefore check when the usage text appears, not how it is worded.
std::string usage() { return engine::usage_text(kEngine); }

// One refused command line. The arguments leave out the program path, and err is the whole of
// standard error, not a part of it.
struct ExitRow {
  std::vector<std::string> args;
  std::string err;
  int code;
};

// Shown in test listings: the arguments, control bytes escaped.
void PrintTo(const ExitRow& row, std::ostream* os) {
  // The brackets keep empty arguments and ones with spaces apart. The escaping matters for the row
  // whose Worker name holds the control byte 0x01.
  for (const auto& arg : row.args) *os << '[' << core::escape_log_text(arg) << ']';
}

class EngineExit : public ::testing::TestWithParam<ExitRow> {};

TEST_P(EngineExit, WritesExactlyItsMessageAndExits) {
  const auto& row = GetParam();
  ChildProcess engine(engine_args(row.args));
  auto code = engine.wait_exit();
  // Stops the test when no exit code came back, since the next line dereferences the optional.
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, row.code);
  EXPECT_EQ(engine.err(), row.err);
  // The readiness line belongs on standard output, so a refused command line must leave that
  // stream empty.
  EXPECT_EQ(engine.out(), "");
}

const std::string kNotLoopback = "For safety, binding is restricted to 127.0.0.1 or ::1.\n";

INSTANTIATE_TEST_SUITE_P(
    FailureTable, EngineExit,
    ::testing::Values(
        ExitRow{{}, usage(), 2}, ExitRow{{"-h"}, usage(), 2}, ExitRow{{"--help"}, usage(), 2},
        ExitRow{{"start", "--mode", "socks5", "--port", "1080", "-h"}, usage(), 2},
        ExitRow{{"start", "--help", "--bind", "0.0.0.0"}, usage(), 2},
        ExitRow{{"launch"}, "Unknown command: launch\n" + usage(), 2},
        ExitRow{{"start", "--mode", "socks5", "now"}, "Unknown option: now\n" + usage(), 2},
        ExitRow{{"start", "--mode", "socks5", "--worker"}, "Missing value for --worker\n" + usage(), 2},
        ExitRow{{"start", "--mode", "MTProto"}, "--mode must be mtproto or socks5\n" + usage(), 2},
        ExitRow{{"start", "--mode", "socks5", "--port", "--tls"},
                "--port must be a number from 1 through 65535\n" + usage(),
                2},
        ExitRow{{"start", "--mode", "socks5", "--port", "65536"},
                "--port must be a number from 1 through 65535\n" + usage(),
                2},
        ExitRow{{"start", "--mode", "socks5", "--standby", "x"},
                "--standby must be a number from 1 through 16\n" + usage(),
                2},
        ExitRow{{"start", "--tls"}, "--mode is required\n" + usage(), 2},
        ExitRow{{"start", "--mode", "socks5", "--bind", "localhost"},
                "--bind must be an IP address\n" + usage(),
                2},
        ExitRow{{"start", "--mode", "socks5", "--bind", "0.0.0.0"}, kNotLoopback, 2},
        ExitRow{{"start", "--mode", "socks5", "--bind", "::ffff:127.0.0.1"}, kNotLoopback, 2},
        ExitRow{{"start", "--mode", "socks5", "--standby", "17"},
                "--standby must be a number from 1 through 16\n",
                2},
        ExitRow{{"start", "--mode", "socks5", "--password", "p"},
                "--username and --password must be specified together.\n",
                2},
        ExitRow{{"start", "--mode", "socks5", "--username", "u", "--password", std::string(256, 'p')},
                "SOCKS5 credentials must be non-empty and at most 255 bytes each.\n",
                2},
        ExitRow{{"start", "--mode", "socks5", "--worker", "https://w.example"},
                "--worker must contain a hostname only, without a URL scheme or path.\n",
                2},
        // What SetWorkerHost refuses, so the readiness line never names a
        // Worker route that the engine does not take.
        ExitRow{{"start", "--mode", "socks5", "--worker", "w.example\x01"},
                "--worker must contain a hostname only, without a URL scheme or path.\n",
                2},
        ExitRow{{"start", "--mode", "mtproto"}, "--secret is required for MTProto mode\n" + usage(), 2},
        ExitRow{{"start", "--mode", "mtproto", "--secret", "ee" + kSecret + "ff"},
                "--secret must be 32 hexadecimal characters, optionally prefixed by dd or ee.\n",
                2}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

// Puts a regular file where the parent of the cache directory should be. Creating a directory
// below it fails with error 20 even for root, which a test based on permissions would not achieve.
// The process id in the name keeps parallel runs apart.
TEST(EngineExit, UnwritableCacheDirectoryExitsWith1) {
  const auto file = std::filesystem::temp_directory_path() / fmt::format("zelpor-bin-{}", getpid());
  // The temporary stream closes at the end of this statement, so the file exists before the engine
  // starts.
  std::ofstream(file) << "x";
  ChildProcess engine(engine_args({"start", "--mode", "socks5", "--port", std::to_string(free_port()),
                                   "--cache-dir", (file / "cache").string()}));
  EXPECT_EQ(engine.wait_exit(), 1);
  EXPECT_EQ(engine.err(), "Could not create engine cache directory: Not a directory (os error 20)\n");
  // The checks above are EXPECTs, which carry on after a failure, so the file is removed in that
  // case too.
  std::filesystem::remove(file);
}

// A running engine, up to its readiness line.
struct ReadyEngine {
  // Blocks until the first line of standard output arrives or the wait gives up. The result is
  // kept in a field because a fatal gtest assertion can't be used in a constructor; each test
  // asserts it before going on.
  explicit ReadyEngine(std::vector<std::string> args) : process(engine_args(std::move(args))) {
    ready = process.wait_stdout_line();
  }
  ChildProcess process;
  bool ready = false;
};

TEST(EngineReady, Socks5WithOnlyTheModeServesOnTheDefaultPort) {
  ReadyEngine engine({"start", "--mode", "socks5"});
  ASSERT_TRUE(engine.ready) << engine.process.err();
  EXPECT_EQ(engine.process.out(),
            "@@ZELPOR_READY protocol=SOCKS5 bind=127.0.0.1 port=10808 uplink=Vorandel Anycast CDN\n");
  EXPECT_TRUE(can_connect("127.0.0.1", 10808));
  // Standard error is a separate stream, so the banner may arrive after the readiness line and has
  // to be waited for.
  EXPECT_TRUE(
      engine.process.wait_stderr(kSeparator + "\n  SOCKS5 Proxy started\n  Address: 127.0.0.1:10808\n"))
      << engine.process.err();
}

TEST(EngineReady, Socks5OnIpv6Loopback) {
  const uint16_t port = free_port("::1");
  ReadyEngine engine({"start", "--mode", "socks5", "--bind", "::1", "--port", std::to_string(port)});
  ASSERT_TRUE(engine.ready) << engine.process.err();
  EXPECT_EQ(
      engine.process.out(),
      fmt::format("@@ZELPOR_READY protocol=SOCKS5 bind=::1 port={} uplink=Vorandel Anycast CDN\n", port));
  EXPECT_TRUE(can_connect("::1", port));
  // The engine is bound to ::1 alone, so the same port number on the IPv4 loopback must not
  // answer.
  EXPECT_FALSE(can_connect("127.0.0.1", port));
}

TEST(EngineReady, MtprotoOnTheDefaultPortWithBanner) {
  ReadyEngine engine({"start", "--mode", "mtproto", "--secret", "dd" + kSecret});
  ASSERT_TRUE(engine.ready) << engine.process.err();
  EXPECT_EQ(engine.process.out(),
            "@@ZELPOR_READY protocol=MTProto bind=127.0.0.1 port=1443 uplink=Vorandel Anycast CDN\n");
  EXPECT_TRUE(can_connect("127.0.0.1", 1443));
  EXPECT_TRUE(engine.process.wait_stderr(kSeparator + "\n  Kestrune started\n  Address: 127.0.0.1:1443\n"))
      << engine.process.err();
}

TEST(EngineReady, MtprotoWithWorkerAndOtherOptions) {
  const uint16_t port = free_port();
  ReadyEngine engine({"start", "--mode", "mtproto", "--secret", " 0x" + kSecret + " ", "--worker",
                      "w.example", "--port", "+" + std::to_string(port), "--tls", "--tls", "--nodelay",
                      "--verbose", "--verbose", "--standby", "16", "--bind", "127.0.0.2"});
  ASSERT_TRUE(engine.ready) << engine.process.err();
  EXPECT_EQ(
      engine.process.out(),
      fmt::format("@@ZELPOR_READY protocol=MTProto bind=127.0.0.2 port={} uplink=Cloudflare Worker\n", port));
  EXPECT_TRUE(can_connect("127.0.0.2", port));
}

TEST(EngineStartFailure, PortInUseExitsWith1AndTheBindError) {
  // Port 0 lets the system choose, and port() tells which one it took. The socket lives until the
  // end of the test, so the port stays occupied while the engine tries to bind it.
  BoundSocket occupied("127.0.0.1", 0, true);
  ASSERT_TRUE(occupied.ok());
  ChildProcess engine(engine_args(
      {"start", "--mode", "mtproto", "--secret", kSecret, "--port", std::to_string(occupied.port())}));
  EXPECT_EQ(engine.wait_exit(), 1);
  const std::string reason = fmt::format(
      "MTProto listen on 127.0.0.1:{} failed: Address already in use (os error 98)", occupied.port());
  EXPECT_NE(engine.err().find("[ERROR] " + reason + "\n"), std::string::npos) << engine.err();
  // The reason is expected twice: in an [ERROR] log line, and in the closing message with the
  // code. ends_with also requires that nothing is written after that message.
  EXPECT_TRUE(engine.err().ends_with("Could not start local proxy (code -3): " + reason + "\n"))
      << engine.err();
  EXPECT_EQ(engine.err().find("Kestrune"), std::string::npos);
  EXPECT_EQ(engine.out(), "");
}

TEST(EngineStartFailure, Socks5PortInUseOnIpv6ShowsBrackets) {
  BoundSocket occupied("::1", 0, true);
  ASSERT_TRUE(occupied.ok());
  // The option takes the bare address ::1, while the message must write [::1] so that the port can
  // be told from the address.
  ChildProcess engine(
      engine_args({"start", "--mode", "socks5", "--bind", "::1", "--port", std::to_string(occupied.port())}));
  EXPECT_EQ(engine.wait_exit(), 1);
  EXPECT_TRUE(engine.err().ends_with(fmt::format(
      "Could not start local proxy (code -3): SOCKS5 listen on [::1]:{} failed: Address already in "
      "use (os error 98)\n",
      occupied.port())))
      << engine.err();
}

TEST(EngineStartFailure, PrivilegedPortForAnUnprivilegedUserGivesMinus4) {
  // setpriv gives up the user, the group and the extra groups, then becomes the engine. Changing
  // ids needs root, so the test has to start with that right. Port 80 is normally closed to
  // ordinary users, which gives code -4 where a busy port gives -3; the exit code is 1 for both.
  ChildProcess engine({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kEngine,
                       "start", "--mode", "mtproto", "--secret", kSecret, "--port", "80"});
  EXPECT_EQ(engine.wait_exit(), 1);
  EXPECT_TRUE(engine.err().ends_with(
      "Could not start local proxy (code -4): MTProto listen on 127.0.0.1:80 failed: Permission "
      "denied (os error 13)\n"))
      << engine.err();
}

// The soft descriptor limit of the process's own limits file, or -1.
long soft_open_file_limit(pid_t pid) {
  std::ifstream limits(fmt::format("/proc/{}/limits", pid));
  std::string line;
  // The wanted line reads like "Max open files  512  4096  files". With the label cut off, stol
  // skips the blanks and stops after the first number, here the soft limit 512. If the file can't
  // be opened, the loop never runs and the result is -1.
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0)
      return std::stol(line.substr(std::string("Max open files").size()));
  return -1;
}

TEST(EngineStart, RaisesTheSoftDescriptorLimitToTheHardOneAndSaysSo) {
  const uint16_t port = free_port();
  // prlimit sets soft 512 and hard 4096 and then executes the engine in the same process, so
  // engine.pid() is the engine's own id.
  ChildProcess engine({"/usr/bin/prlimit", "--nofile=512:4096", kEngine, "start", "--mode", "mtproto",
                       "--secret", kSecret, "--port", std::to_string(port)});
  ASSERT_TRUE(engine.wait_stdout_line()) << engine.err();
  EXPECT_EQ(soft_open_file_limit(engine.pid()), 4096);
  EXPECT_TRUE(engine.wait_stderr("Open file limit raised from 512 to 4096\n")) << engine.err();
  engine.drain_for(200ms);
  // Searches again from one past the first hit, so a repeated message fails. If there is no hit at
  // all, npos + 1 wraps to 0 and this check passes; the wait above reports that case.
  EXPECT_EQ(engine.err().find("Open file limit", engine.err().find("Open file limit") + 1),
            std::string::npos);
}

TEST(EngineStart, SaysSoWhenTheSoftLimitIsTheHardOneAlready) {
  const uint16_t port = free_port();
  ChildProcess engine({"/usr/bin/prlimit", "--nofile=600:600", kEngine, "start", "--mode", "socks5", "--port",
                       std::to_string(port)});
  ASSERT_TRUE(engine.wait_stdout_line()) << engine.err();
  EXPECT_EQ(soft_open_file_limit(engine.pid()), 600);
  EXPECT_TRUE(engine.wait_stderr("Open file limit: 600 (the hard limit)\n")) << engine.err();
}

// CPU time (user + system) the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so the text is cut after the last one. Skipping ") " makes field 3 the first word read. The
  // process must still exist: with an empty text substr throws.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks. With 100 ticks a second, 150 and
    // 50 add up to 2.0 seconds.
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST(EngineAccept, DescriptorExhaustionNeitherSpinsNorFloodsTheLog) {
  // The sanitizers need descriptors of their own for their checks (a pipe
  // for each look at memory): with none left they report faults that are
  // not there.
#if defined(__SANITIZE_ADDRESS__)  // GCC
  GTEST_SKIP() << "not meaningful with descriptors exhausted under the sanitizers";
#elif defined(__has_feature)  // clang
#if __has_feature(address_sanitizer)
  // The feature query sits in a nested #if because a preprocessor without __has_feature could not
  // parse the call, even behind a defined() test in the same condition.
  GTEST_SKIP() << "not meaningful with descriptors exhausted under the sanitizers";
#endif
#endif
  const uint16_t port = free_port();
  ChildProcess engine({"/usr/bin/prlimit", "--nofile=48:48", kEngine, "start", "--mode", "socks5", "--port",
                       std::to_string(port)});
  ASSERT_TRUE(engine.wait_stdout_line()) << engine.err();
  std::vector<int> clients;
  for (int i = 0; i < 80; ++i) {
    // The kernel completes connections from the listen queue before the engine accepts them, so
    // clients can connect even when the engine has no descriptor left. Those still waiting keep
    // the listening socket readable, which is what would tempt a loop to spin. The descriptors
    // stay open here so that the shortage lasts.
    const int fd = connect_tcp("127.0.0.1", port);
    if (fd >= 0) clients.push_back(fd);
  }
  ASSERT_TRUE(engine.wait_stderr("[WARN] SOCKS5 accept failed: Too many open files (os error 24)"))
      << engine.err();
  // Only the accept warnings count: the warm pools' dials log on their own.
  const auto accept_warnings = [&] {
    const std::string err = engine.err();
    size_t count = 0;
    for (size_t at = err.find("SOCKS5 accept failed"); at != std::string::npos;
         at = err.find("SOCKS5 accept failed", at + 1))
      ++count;
    return count;
  };
  // Both starting values are taken after the first warning, so start-up work and earlier warnings
  // don't count.
  const double cpu_before = cpu_seconds(engine.pid());
  const size_t warnings_before = accept_warnings();
  engine.drain_for(3s);
  const double cpu_used = cpu_seconds(engine.pid()) - cpu_before;
  const size_t lines = accept_warnings() - warnings_before;
  // A failed accept that retried at once would keep a core busy for the
  // whole three seconds; paced retries use a small fraction of that.
  EXPECT_LT(cpu_used, 1.0);
  // Two to four new warnings in three seconds fit a pace of about one a second, with one more or
  // less for timing. Fewer would mean that the failures had gone quiet, more that the log is being
  // flooded.
  EXPECT_GE(lines, 2u);
  EXPECT_LE(lines, 4u) << engine.err();
  for (int fd : clients) close(fd);
}

}  // namespace
}  // namespace zelpor::test
