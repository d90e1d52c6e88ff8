// Reading the command line, the rules after reading, secret normalisation
// and the hand-off order, as pure functions of the argument list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/cli.h"

namespace zelpor::engine {
namespace {

// Feeds argument lists to read_command_line and compares the outcome with an exact exit code and
// message or with the options read, without starting a process or a real engine. exit_of and
// options_of split that work: one demands a refusal, the other an accepted command line. Refusals
// go through one table whose rows also pin which error is reported when several apply. Accepted
// options go on to hand_off, where RecordingEngine turns the calls into texts so that names,
// arguments and order are compared as one list. The cache directory tests work in a temporary
// directory that is emptied around each test.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Puts the program name "zph" in front, as the first argument of a process would be. The failure
// table expects the same name inside the usage text, so the two must change together.
std::vector<std::string> argv_of(std::vector<std::string> rest) {
  std::vector<std::string> args{"zph"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Expects a refusal and returns it. EXPECT does not stop the test, so an unexpected success has to
// return an empty CliExit here; the caller's comparison then fails as well, and error() is not
// called on a result that has none.
CliExit exit_of(const std::vector<std::string>& args) {
  auto result = read_command_line(args);
  EXPECT_FALSE(result.ok());
  if (result.ok()) return {};
  return result.error();
}

// The counterpart of exit_of: a refusal is reported with its message and default options come
// back, so the checks that follow run on a valid object instead of on value() of a failed result.
CliOptions options_of(const std::vector<std::string>& args) {
  auto result = read_command_line(args);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  if (!result.ok()) return {};
  return result.value();
}

// The whole text is compared, so spacing, line ends and the blank line at the end count too. The
// program name is the one variable part: "prog" goes in and comes out in the second line.
TEST(CliUsage, TextIsByteForByte) {
  const std::string expected =
      "Usage:\n"
      "  prog start --mode <mtproto|socks5> [options]\n"
      "\n"
      "Runs the Zelpor local proxy engine for the macOS application. It only permits\n"
      "loopback binding and must not be exposed to a LAN or the Internet.\n"
      "\n"
      "Options:\n"
      "  --mode <mtproto|socks5>   Protocol to start (required)\n"
      "  --bind <127.0.0.1|::1>    Local address (default: 127.0.0.1)\n"
      "  --port <1-65535>          Local port (default: 1443 for MTProto, 10808 for SOCKS5)\n"
      "  --secret <dd + 32 hex>    MTProto secret (required for MTProto)\n"
      "  --worker <hostname>       Your Cloudflare Worker hostname (optional)\n"
      "  --username <name>         SOCKS5 username; requires --password\n"
      "  --password <password>     SOCKS5 password; requires --username\n"
      "  --cache-dir <path>        Writable cache directory for engine data\n"
      "  --tls                     Enable FakeTLS framing\n"
      "  --nodelay                 Disable Nagle's algorithm\n"
      "  --standby <1-16>          MTProto standby sockets per active slot (default: 2)\n"
      "  --verbose                 Enable engine diagnostics\n"
      "  -h, --help                Show this help\n"
      "\n";
  EXPECT_EQ(usage_text("prog"), expected);
}

// An entirely empty list lacks even the program name, so the usage falls back to a fixed one. The
// table's first row is a different case: there the list holds "zph" and nothing else.
TEST(CliUsage, ProgramNameDefaultsWhenThereAreNoArguments) {
  auto e = exit_of({});
  EXPECT_EQ(e, (CliExit{2, usage_text("zelpor-proxy-host")}));
}

struct FailureRow {
  std::vector<std::string> args;
  std::string message;  // without the usage
  // Whether the usage text follows the message directly. Unreadable arguments get it, while a
  // value that reads well but breaks a rule mostly gets the message alone.
  bool usage;
};

// Shown in test listings: the arguments, control bytes escaped.
void PrintTo(const FailureRow& row, std::ostream* os) {
  // Brackets keep the arguments apart and make an empty one visible: "--port" followed by "" is
  // listed as [--port][]. GoogleTest finds PrintTo through the row's type, so it has to stay in
  // the same namespace as FailureRow.
  for (const auto& arg : row.args) *os << '[' << core::escape_log_text(arg) << ']';
}

class CliFailure : public ::testing::TestWithParam<FailureRow> {};

// Each row must exit with 2, the help requests included. For those the message is empty, so the
// output is the usage and nothing more.
TEST_P(CliFailure, PrintsItsMessageAndExitsWith2) {
  const auto& row = GetParam();
  auto e = exit_of(argv_of(row.args));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.message, row.message + (row.usage ? usage_text("zph") : ""));
}

const std::string S = "--secret";
// Every way a port can be wrong gives this one text with the usage: not a number, out of range, or
// too large for an integer. The newline at the end matters because the usage is appended without a
// separator.
const std::string kBadPort = "--port must be a number from 1 through 65535\n";
// Appears in the table both with and without the usage. "two", "-" and "3000000000", which does
// not fit a signed 32-bit integer, fail while being read and get the usage; 17, 0 and -1 are read
// as numbers, then fail the range rule and get the message alone.
const std::string kStandby = "--standby must be a number from 1 through 16\n";
const std::string kLoopback = "For safety, binding is restricted to 127.0.0.1 or ::1.\n";
// Covers an empty name or password and one of 256 bytes. The rule holds in MTProto mode too, and a
// pair of empty values counts as given, so it is refused rather than taken as no credentials.
const std::string kCredentials = "SOCKS5 credentials must be non-empty and at most 255 bytes each.\n";
// Checked in both modes. Besides a scheme, path or query it refuses white space at either end,
// including the UTF-8 forms of U+00A0 and U+3000, and control characters, so a CR LF cannot carry
// a second header line along with the host name.
const std::string kWorker = "--worker must contain a hostname only, without a URL scheme or path.\n";
const std::string kMalformedSecret =
    "--secret must be 32 hexadecimal characters, optionally prefixed by dd or ee.\n";

// Rows with two mistakes fix the order of the checks. Arguments are read left to right, so "--port
// 0 --mode bogus" reports the port and a -h ahead of a bad mode still shows the usage. After
// reading come the missing mode, the bind address, standby, credentials, worker and last the
// secret. Strings with a NUL are built with an explicit length, since a plain literal would end at
// it. Tests are named by index, so a row inserted in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CliFailure,
    ::testing::Values(
        FailureRow{{}, "", true}, FailureRow{{"-h"}, "", true}, FailureRow{{"--help"}, "", true},
        FailureRow{{"start", "--mode", "socks5", "-h"}, "", true},
        FailureRow{{"start", "-h", "--mode", "bogus"}, "", true}, FailureRow{{"start", "--help"}, "", true},
        FailureRow{{"stop"}, "Unknown command: stop\n", true},
        FailureRow{{"--mode", "socks5"}, "Unknown command: --mode\n", true},
        FailureRow{{"start", "--frobnicate"}, "Unknown option: --frobnicate\n", true},
        FailureRow{{"start", "--mode", "socks5", "extra"}, "Unknown option: extra\n", true},
        FailureRow{{"start", "--mode"}, "Missing value for --mode\n", true},
        FailureRow{{"start", "--mode", "socks5", "--port"}, "Missing value for --port\n", true},
        FailureRow{{"start", "--mode", "socks5", "--cache-dir"}, "Missing value for --cache-dir\n", true},
        FailureRow{{"start", "--mode", "MTProto"}, "--mode must be mtproto or socks5\n", true},
        FailureRow{{"start", "--mode", "SOCKS5"}, "--mode must be mtproto or socks5\n", true},
        FailureRow{{"start", "--mode", "socks5", "--port", "0"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", "65536"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", "-1"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", ""}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", "+"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", " 80"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", "99999999999999999999"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--port", "--tls"}, kBadPort, true},
        FailureRow{{"start", "--port", "0", "--mode", "bogus"}, kBadPort, true},
        FailureRow{{"start", "--mode", "socks5", "--standby", "two"}, kStandby, true},
        FailureRow{{"start", "--mode", "socks5", "--standby", "3000000000"}, kStandby, true},
        FailureRow{{"start", "--mode", "socks5", "--standby", "-"}, kStandby, true},
        FailureRow{{"start", "--mode", "socks5", "--standby", "17"}, kStandby, false},
        FailureRow{{"start", "--mode", "socks5", "--standby", "-1"}, kStandby, false},
        FailureRow{{"start", "--mode", "socks5", "--standby", "0"}, kStandby, false},
        FailureRow{{"start"}, "--mode is required\n", true},
        FailureRow{{"start", "--bind", "0.0.0.0"}, "--mode is required\n", true},
        FailureRow{
            {"start", "--mode", "socks5", "--bind", "localhost"}, "--bind must be an IP address\n", true},
        FailureRow{{"start", "--mode", "socks5", "--bind", ""}, "--bind must be an IP address\n", true},
        FailureRow{{"start", "--mode", "socks5", "--bind", "[::1]"}, "--bind must be an IP address\n", true},
        FailureRow{
            {"start", "--mode", "socks5", "--bind", "127.0.0.01"}, "--bind must be an IP address\n", true},
        FailureRow{{"start", "--mode", "socks5", "--bind", std::string("127.0.0.1\0x", 11)},
                   "--bind must be an IP address\n",
                   true},
        FailureRow{{"start", "--mode", "socks5", "--bind", "0.0.0.0"}, kLoopback, false},
        FailureRow{{"start", "--mode", "socks5", "--bind", "::ffff:127.0.0.1"}, kLoopback, false},
        FailureRow{{"start", "--mode", "socks5", "--bind", "::"}, kLoopback, false},
        FailureRow{{"start", "--mode", "socks5", "--bind", "192.168.1.1"}, kLoopback, false},
        FailureRow{{"start", "--mode", "socks5", "--bind", "0.0.0.0", "--standby", "99"}, kLoopback, false},
        FailureRow{{"start", "--mode", "socks5", "--standby", "99", "--username", "u"}, kStandby, false},
        FailureRow{{"start", "--mode", "socks5", "--username", "u"},
                   "--username and --password must be specified together.\n",
                   false},
        FailureRow{{"start", "--mode", "socks5", "--password", "p"},
                   "--username and --password must be specified together.\n",
                   false},
        FailureRow{{"start", "--mode", "socks5", "--username", "", "--password", "p"}, kCredentials, false},
        FailureRow{{"start", "--mode", "socks5", "--username", "u", "--password", ""}, kCredentials, false},
        FailureRow{{"start", "--mode", "socks5", "--username", "u", "--password", std::string(256, 'p')},
                   kCredentials,
                   false},
        FailureRow{{"start", "--mode", "mtproto", "--username", "u", "--password", "", S, kSecret},
                   kCredentials,
                   false},
        FailureRow{{"start", "--mode", "socks5", "--username", "", "--password", "", "--worker", "a/b"},
                   kCredentials,
                   false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w.example/path"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "https://w.example"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w example"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w.example?x=1"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", ""}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", " w.example"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w.example\xC2\xA0"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w.example\xE3\x80\x80"}, kWorker, false},
        // What SetWorkerHost refuses: control characters, NUL included.
        FailureRow{{"start", "--mode", "socks5", "--worker", "w\x01x"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w.example\r\nX-Evil: 1"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w\x7f"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", "w\xC2\x85x"}, kWorker, false},
        FailureRow{{"start", "--mode", "socks5", "--worker", std::string("a\0b", 3)}, kWorker, false},
        FailureRow{{"start", "--mode", "mtproto", "--worker", "a/b"}, kWorker, false},
        FailureRow{{"start", "--mode", "mtproto"}, "--secret is required for MTProto mode\n", true},
        FailureRow{{"start", "--mode", "mtproto", S, "dd" + kSecret.substr(0, 31)}, kMalformedSecret, false},
        FailureRow{{"start", "--mode", "mtproto", S, "ee" + kSecret + "00"}, kMalformedSecret, false},
        FailureRow{{"start", "--mode", "mtproto", S, kSecret.substr(0, 31) + "g"}, kMalformedSecret, false},
        FailureRow{{"start", "--mode", "mtproto", S, ""}, kMalformedSecret, false}),
    [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(CliOptions, SocksWithOnlyTheModeUsesTheDefaults) {
  auto o = options_of(argv_of({"start", "--mode", "socks5"}));
  EXPECT_EQ(o.mode, ProxyProtocol::Socks5);
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_EQ(o.port, 10808);
  EXPECT_EQ(o.standby, 2);
  // None of the optional values may be set. An option left out differs from one given as an empty
  // text: "--worker" with "" is refused.
  EXPECT_FALSE(o.worker || o.username || o.password || o.cache_dir || o.tls || o.nodelay || o.verbose);
  EXPECT_EQ(readiness_line(o),
            "@@ZELPOR_READY protocol=SOCKS5 bind=127.0.0.1 port=10808 uplink=Vorandel Anycast CDN\n");
}

TEST(CliOptions, MtprotoDefaultsAndWorker) {
  auto o = options_of(argv_of({"start", "--mode", "mtproto", "--secret", kSecret, "--worker", "w.example"}));
  EXPECT_EQ(o.port, 1443);
  EXPECT_EQ(o.secret, kSecret);
  // The exact comparison also shows that the secret does not appear in the readiness line. With a
  // worker given the uplink text changes; the port is the MTProto default, as none was passed.
  EXPECT_EQ(readiness_line(o),
            "@@ZELPOR_READY protocol=MTProto bind=127.0.0.1 port=1443 uplink=Cloudflare Worker\n");
}

// Values at the edge of what is allowed: a leading plus sign on the port, standby at its upper
// limit of 16, and switches given twice, which stay on instead of toggling.
TEST(CliOptions, AcceptedValues) {
  auto o = options_of(
      argv_of({"start", "--mode", "socks5", "--port", "+8080", "--standby", "16", "--bind", "::1", "--tls",
               "--tls", "--verbose", "--verbose", "--nodelay", "--secret", "not hex at all"}));
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.standby, 16);
  EXPECT_EQ(o.bind, "::1");
  EXPECT_TRUE(o.tls && o.verbose && o.nodelay);
  // In SOCKS5 mode the secret is neither checked nor kept, so a text that is not hexadecimal
  // causes no refusal and leaves the field empty.
  EXPECT_EQ(o.secret, "");
  EXPECT_EQ(readiness_line(o),
            "@@ZELPOR_READY protocol=SOCKS5 bind=::1 port=8080 uplink=Vorandel Anycast CDN\n");
}

// An option that needs a value takes the next argument whatever it looks like. "--username
// --password --password --username" is therefore two pairs, not four options. The rules run on the
// final values: the earlier mtproto is overwritten by socks5, so no secret is demanded.
TEST(CliOptions, LastValueWinsAndValuesMayLookLikeOptions) {
  auto o = options_of(
      argv_of({"start", "--mode", "mtproto", "--mode", "socks5", "--port", "1", "--port", "2", "--worker",
               "w1", "--worker", "w2", "--username", "--password", "--password", "--username"}));
  EXPECT_EQ(o.mode, ProxyProtocol::Socks5);
  EXPECT_EQ(o.port, 2);
  EXPECT_EQ(o.worker, "w2");
  EXPECT_EQ(o.username, "--password");
  EXPECT_EQ(o.password, "--username");
}

TEST(CliOptions, LoopbackBindForms) {
  for (const char* bind :
       {"127.0.0.1", "127.0.0.2", "127.255.255.254", "::1", "0:0:0:0:0:0:0:1", "0000::0001"}) {
    auto o = options_of(argv_of({"start", "--mode", "socks5", "--bind", bind}));
    // The address is kept as it was typed, not rewritten to a canonical form: "0000::0001" is
    // accepted as loopback and stays "0000::0001".
    EXPECT_EQ(o.bind, bind);
  }
}

// 255 is the largest length that fits the single length byte SOCKS5 gives a name or a password;
// the table holds the neighbouring case of 256, which is refused.
TEST(CliOptions, CredentialsAtTheLimitAreAccepted) {
  auto o = options_of(argv_of({"start", "--mode", "mtproto", "--secret", kSecret, "--username",
                               std::string(255, 'u'), "--password", std::string(255, 'p')}));
  EXPECT_EQ(o.username->size(), 255u);
  EXPECT_EQ(o.password->size(), 255u);
}

// White space around the text, one 0x and a dd or ee prefix are removed, and what remains must be
// 32 hexadecimal digits, returned in lower case. "0xDD" plus 32 digits is 36 characters, then 34,
// then 32. "dd" plus 30 digits is already 32 long, so its dd counts as part of the key. After
// "0x0x" loses one 0x the other is left over, and the text is refused.
TEST(CliSecret, Normalisation) {
  // The digits of kSecret in capitals, so a row that expects kSecret also proves the change to
  // lower case.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Row {
    std::string in;
    // Empty when the text must be refused.
    std::optional<std::string> out;
  };
  const std::vector<Row> rows = {
      {kSecret, kSecret},
      {"DD" + upper, kSecret},
      {"0xDD" + upper, kSecret},
      {"0X" + upper, kSecret},
      {"  dd" + kSecret + "\t\n", kSecret},
      {"\xE3\x80\x80" + kSecret + "\xC2\xA0", kSecret},
      {"ee" + kSecret, kSecret},
      {"dd" + kSecret.substr(0, 31), std::nullopt},
      {"ee" + kSecret + "0", std::nullopt},
      {"dd" + kSecret.substr(0, 30), "dd" + kSecret.substr(0, 30)},  // too short to strip
      {"0x", std::nullopt},
      {"", std::nullopt},
      {kSecret + " ", kSecret},
      {"0x0x" + kSecret, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize_mtproto_secret(row.in), row.out) << row.in;
}

// The options hold the normalised secret, not the text that was typed, so hand_off can pass it on
// unchanged.
TEST(CliSecret, AcceptedFormsArePassedOnNormalised) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  for (const std::string& s : {"DD" + upper, "0xDD" + upper, " " + kSecret + " "}) {
    auto o = options_of(argv_of({"start", "--mode", "mtproto", "--secret", s}));
    EXPECT_EQ(o.secret, kSecret);
  }
}

// Records every call the hand-off makes.
class RecordingEngine final : public EngineCalls {
 public:
  // One text per recorded call, in order. Comparing the whole list catches a wrong argument, a
  // changed order, and a call too many or too few.
  std::vector<std::string> calls;
  // Returned by both start calls; 0 means the proxy started, and another value becomes the code in
  // the failure message.
  int start_result = 0;
  std::optional<std::string> error_text;

  // The text is formatted during the call, so the recorder does not depend on the pointer
  // afterwards. fmt rejects a null const char*, so a value that was not given has to arrive as an
  // empty string and shows up as nothing between the commas.
  void set_cache_dir(const char* p) override { add("SetCacheDir({})", p); }
  void set_worker_host(int e, const char* h) override { add("SetWorkerHost({},{})", e, h); }
  void set_socks5_credentials(const char* u, const char* p) override {
    add("SetSocks5Credentials({},{})", u, p);
  }
  void set_transport_tls(int v) override { add("SetTransportTls({})", v); }
  void set_tls_record_padding(int v) override { add("SetTlsRecordPadding({})", v); }
  void set_client_hello_split(int v) override { add("SetClientHelloSplit({})", v); }
  void set_tcp_nodelay(int v) override { add("SetTcpNoDelay({})", v); }
  void set_pool_size(int v) override { add("SetPoolSize({})", v); }
  void set_mtproto_standby_per_active_slot(int v) override { add("SetMtprotoStandbyPerActiveSlot({})", v); }
  void set_socks5_optimistic(int v) override { add("SetSocks5Optimistic({})", v); }
  void set_route_intent(int v) override { add("SetRouteIntent({})", v); }
  void set_socks5_uplink_mode(int v) override { add("SetSocks5UplinkMode({})", v); }
  int start_proxy(const char* b, uint16_t p, const char* u, const char* s, int v) override {
    add("StartProxy({},{},{},{},{})", b, p, u, s, v);
    return start_result;
  }
  int start_socks5_proxy(const char* b, uint16_t p, int v) override {
    add("StartSocks5Proxy({},{},{})", b, p, v);
    return start_result;
  }
  // Not added to calls, so the list holds only setters and starts.
  std::optional<std::string> last_error() override { return error_text; }

 private:
  template <class... A>
  void add(fmt::format_string<A...> f, A&&... a) {
    calls.push_back(fmt::format(f, std::forward<A>(a)...));
  }
};

// Setters are called for values left at their defaults too: without a worker or credentials they
// receive empty strings. SetCacheDir is the exception and is missing here because no directory was
// given. The start comes last, when the settings are in place, and the unused secret "junk"
// reaches no call.
TEST(CliHandOff, SocksSettersInOrder) {
  RecordingEngine engine;
  auto o = options_of(argv_of(
      {"start", "--mode", "socks5", "--standby", "16", "--nodelay", "--verbose", "--secret", "junk"}));
  auto r = hand_off(o, engine);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), readiness_line(o));
  const std::vector<std::string> expected = {"SetWorkerHost(1,)",      "SetSocks5Credentials(,)",
                                             "SetTransportTls(0)",     "SetTlsRecordPadding(1)",
                                             "SetClientHelloSplit(1)", "SetTcpNoDelay(1)",
                                             "SetPoolSize(8)",         "SetMtprotoStandbyPerActiveSlot(16)",
                                             "SetSocks5Optimistic(1)", "SetRouteIntent(0)",
                                             "SetSocks5UplinkMode(1)", "StartSocks5Proxy(127.0.0.1,10808,1)"};
  EXPECT_EQ(engine.calls, expected);
}

// The secret goes in with a DD prefix and reaches StartProxy without it. The credentials travel
// through SetSocks5Credentials alone, so the third argument of StartProxy stays empty even though
// a username was given. SetSocks5UplinkMode belongs to SOCKS5 and is absent.
TEST(CliHandOff, MtprotoWithWorkerCredentialsAndTls) {
  RecordingEngine engine;
  auto o = options_of(
      argv_of({"start", "--mode", "mtproto", "--secret", "DD" + kSecret, "--tls", "--worker", "w.example",
               "--username", "u", "--password", "p", "--bind", "::1", "--port", "2000"}));
  ASSERT_TRUE(hand_off(o, engine).ok());
  const std::vector<std::string> expected = {"SetWorkerHost(1,w.example)",
                                             "SetSocks5Credentials(u,p)",
                                             "SetTransportTls(1)",
                                             "SetTlsRecordPadding(1)",
                                             "SetClientHelloSplit(1)",
                                             "SetTcpNoDelay(0)",
                                             "SetPoolSize(8)",
                                             "SetMtprotoStandbyPerActiveSlot(2)",
                                             "SetSocks5Optimistic(1)",
                                             "SetRouteIntent(0)",
                                             "StartProxy(::1,2000,," + kSecret + ",0)"};
  EXPECT_EQ(engine.calls, expected);
}

TEST(CliHandOff, SocksWithWorkerUsesUplinkMode0) {
  RecordingEngine engine;
  auto o = options_of(argv_of({"start", "--mode", "socks5", "--worker", "w.example"}));
  ASSERT_TRUE(hand_off(o, engine).ok());
  // The uplink mode is the last setting before the start, hence the second to last entry. With
  // fewer than two calls the unsigned index wraps round and at() throws instead of reading outside
  // the vector.
  EXPECT_EQ(engine.calls.at(engine.calls.size() - 2), "SetSocks5UplinkMode(0)");
}

// A failed start exits with 1, not with the 2 of a wrong command line. White space is trimmed from
// both ends of the engine's text and one newline added; if nothing is left, or there is no text,
// the colon is dropped too.
TEST(CliHandOff, StartFailureCarriesTheTrimmedLastError) {
  auto o = options_of(argv_of({"start", "--mode", "socks5"}));
  struct Row {
    std::optional<std::string> error;
    std::string message;
  };
  const std::vector<Row> rows = {
      {" \n SOCKS5 listen on x failed \n",
       "Could not start local proxy (code -3): SOCKS5 listen on x failed\n"},
      {"", "Could not start local proxy (code -3)\n"},
      {"  \t", "Could not start local proxy (code -3)\n"},
      {std::nullopt, "Could not start local proxy (code -3)\n"},
  };
  for (const auto& row : rows) {
    RecordingEngine engine;
    engine.start_result = -3;
    engine.error_text = row.error;
    auto r = hand_off(o, engine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (CliExit{1, row.message}));
  }
}

// The engine takes C strings, so the three bytes "a", NUL, "b" would arrive as just "a". Reading
// lets such texts through for these three options, and hand_off refuses them while the engine is
// still untouched.
TEST(CliHandOff, TextsWithANulByteAreRefusedBeforeAnySetter) {
  struct Row {
    std::vector<std::string> args;
    std::string label;
  };
  const std::string nul("a\0b", 3);
  const std::vector<Row> rows = {
      {{"--username", nul, "--password", "p"}, "SOCKS5 username"},
      {{"--username", "u", "--password", nul}, "SOCKS5 password"},
      {{"--cache-dir", nul}, "Cache directory"},
  };
  for (const auto& row : rows) {
    auto args = argv_of({"start", "--mode", "socks5"});
    args.insert(args.end(), row.args.begin(), row.args.end());
    RecordingEngine engine;
    auto r = hand_off(options_of(args), engine);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (CliExit{2, row.label + " cannot contain a NUL byte.\n"}));
    EXPECT_TRUE(engine.calls.empty());
  }
}

// Gives each test an empty directory of its own.
class CliCacheDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time apart. Tests within one process
    // get the same path, which is why it is cleared both before and after each of them.
    root_ =
        std::filesystem::temp_directory_path() /
        fmt::format("zelpor-cli-cache-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

// Only the root exists beforehand, so all three levels have to be created. The cache directory is
// the first thing the engine is told, ahead of the setters that are always called.
TEST_F(CliCacheDir, CreatesMissingParentsThenCallsSetCacheDirFirst) {
  const auto dir = root_ / "a" / "b" / "c";
  RecordingEngine engine;
  auto o = options_of(argv_of({"start", "--mode", "socks5", "--cache-dir", dir.string()}));
  ASSERT_TRUE(hand_off(o, engine).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(engine.calls.front(), "SetCacheDir(" + dir.string() + ")");
  // An existing directory is fine too.
  RecordingEngine again;
  EXPECT_TRUE(hand_off(o, again).ok());
}

TEST_F(CliCacheDir, FailureExitsWith1AndTheSystemText) {
  const auto file = root_ / "file";
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // hand_off tries to create a directory beneath it.
  std::ofstream(file) << "x";
  RecordingEngine engine;
  auto o = options_of(argv_of({"start", "--mode", "socks5", "--cache-dir", (file / "sub").string()}));
  auto r = hand_off(o, engine);
  ASSERT_FALSE(r.ok());
  // A regular file in the place of a parent directory gives ENOTDIR, which is 20 on both macOS and
  // Linux. This is a failure of the system, so the exit code is 1.
  EXPECT_EQ(r.error(),
            (CliExit{1, "Could not create engine cache directory: Not a directory (os error 20)\n"}));
  // The directory is created before the first setter, so a failure leaves the engine without any
  // call.
  EXPECT_TRUE(engine.calls.empty());
}

}  // namespace
}  // namespace zelpor::engine
