// The AmneziaWG profile through the embedding interface: this program links
// only libzelpor_engine.so and calls it through the C declarations. The
// untouched preset is read from a fresh process of this program.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/c_api.h"
#include "support/child_process.h"
#include "support/fresh_engine.h"
#include "support/own_process.h"
#include "support/stderr_capture.h"

namespace {

using zelpor::test::StderrCapture;
using Lines = std::vector<std::string>;

// RFC 7748 section 6.1: Alice's private key and Bob's public key.
const std::string kPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
const std::string kPeer = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

// What a process that has configured nothing reports. The test compares it whole, so a change to a
// preset default or to the layout of the line has to be repeated here.
const std::string kPresetStatus =
    "profile='Cloudflare WARP' ep=162.159.192.1:500 fallbacks=6 ipv4=172.16.0.2 jc=0 s1=0 s2=0 "
    "h1=1 ka=Some(20)";

// Copies the engine's text into a std::string before handing it back to FreeEngineString, so
// callers own nothing. EXPECT is used because ASSERT cannot return from a function with a result,
// and "<null>" avoids building a string from a null pointer.
std::string status_line() {
  char* text = GetAwgStatusLine();
  EXPECT_NE(text, nullptr);
  std::string out = text ? text : "<null>";
  FreeEngineString(text);
  return out;
}

std::string profile(const std::string& interface_line) {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32\n" + interface_line +
         "\n[Peer]\nPublicKey = " + kPeer + "\nEndpoint = 198.51.100.7:51820\n";
}

// Shared by the test that starts the child and by main(), which must recognise the same argument.
constexpr const char* kPrintStatusLine = "--print-status-line";

class AwgProfile : public zelpor::test::FreshEngine {};

TEST(FreshProcess, UntouchedPresetStatusLine) {
  // The child is this same program in its printing mode, so no test has touched its engine before
  // the line is read.
  zelpor::test::ChildProcess child({zelpor::test::own_program_path(), kPrintStatusLine});
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.out(), kPresetStatus);
}

TEST_F(AwgProfile, IniProfileIsInstalledOrRefusedWithItsLine) {
  // Kept to show that the refused calls leave the profile as it was.
  const std::string before = status_line();
  {
    StderrCapture log;
    // Null and empty input are refused without a log line, unlike a malformed profile.
    EXPECT_EQ(SetAwgConfig(nullptr), -1);
    EXPECT_EQ(SetAwgConfig(""), -1);
    EXPECT_TRUE(log.lines().empty());
  }
  {
    StderrCapture log;
    // The control character in the value must reach the log as the four characters \x07, not as a
    // raw byte.
    EXPECT_EQ(SetAwgConfig(profile("Jc = x\x07y").c_str()), -1);
    EXPECT_EQ(log.lines(), Lines{"[ERROR] SetAwgConfig (INI) error: line 4: invalid Jc value "
                                 "'x\\x07y': expected integer"});
  }
  EXPECT_EQ(status_line(), before);
  {
    StderrCapture log;
    // Keys left out take defaults, H1=1 among them, and the name is made from the endpoint. A
    // keepalive of 0 is reported as None in the status line.
    EXPECT_EQ(SetAwgConfig(profile("Jc = 3\nJmax = 90\nS2 = 12\nPersistentKeepalive = 0").c_str()), 0);
    EXPECT_EQ(log.lines(), Lines{"AWG config loaded from INI: profile='Custom AWG "
                                 "(198.51.100.7:51820)', endpoint=198.51.100.7:51820, ipv4=10.8.0.2, "
                                 "fallbacks=0, Jc=3, S1=0, S2=12, H1=1"});
  }
  EXPECT_EQ(status_line(),
            "profile='Custom AWG (198.51.100.7:51820)' ep=198.51.100.7:51820 "
            "fallbacks=0 ipv4=10.8.0.2 jc=3 s1=0 s2=12 h1=1 ka=None");
  {
    // Invalid UTF-8 is replaced, not refused.
    StderrCapture quiet;
    EXPECT_EQ(SetAwgConfig(profile("Name = caf\xE9").c_str()), 0);
  }
  // rfind with position 0 is a prefix test. The lone E9 has become the three bytes of U+FFFD.
  EXPECT_EQ(status_line().rfind("profile='caf\xEF\xBF\xBD' ep=198.51.100.7:51820", 0), 0u);
}

TEST_F(AwgProfile, AMistypedKeyLineKeepsTheKeyOutOfTheLog) {
  StderrCapture log;
  // The '=' that pads the Base64 key is taken as the separator, so the text before it becomes the
  // key name: "PrivateKey " with 11 characters plus 43 of the key makes the 54 bytes reported. The
  // log gives that length in place of the text.
  EXPECT_EQ(SetAwgConfig(profile("PrivateKey " + kPrivate).c_str()), -1);
  // This line has no '=' at all and ends in the syntax error, which must not quote it either.
  EXPECT_EQ(SetAwgConfig(profile("PrivateKey: 773fa210f490be03454941825939b4c84df65a83").c_str()), -1);
  const std::string text = log.text();
  // Searching for the first 12 characters also catches a key that was cut short in the log.
  EXPECT_EQ(text.find(kPrivate.substr(0, 12)), std::string::npos) << text;
  EXPECT_EQ(text.find("77076d0a7318"), std::string::npos) << text;
  EXPECT_EQ(text,
            "[ERROR] SetAwgConfig (INI) error: line 4: unrecognized configuration key <54 bytes, not "
            "shown> in section [Interface]\n"
            "[ERROR] SetAwgConfig (INI) error: line 4: invalid INI syntax: missing '='\n");
}

TEST_F(AwgProfile, FieldSettersAndTheWarpWarnings) {
  {
    StderrCapture log;
    // Out-of-range numbers do not stop the call: the negative values become 0, and a header given
    // as 0 takes its standard number, so H1..H4 end up as 5, 2, 3, 4. The warnings do not stop it
    // either, as the new status shows.
    SetAwgConfigParams("162.159.193.5:2408", kPrivate.c_str(), nullptr, kPeer.c_str(), "10.5.5.5", -3, -1, 0,
                       INT_MIN, 0, 5, 0, 0, 0);
    EXPECT_EQ(log.lines(),
              (Lines{
                  "[WARN] set_awg_config: Cloudflare WARP peer specified without Reserved "
                  "client_id (3 bytes).",
                  "[WARN] AWG config validation: Endpoint '162.159.193.5:2408' is a Cloudflare WARP "
                  "Anycast peer. Cloudflare WARP only supports standard WireGuard headers "
                  "(H1=1..H4=4, S1=0, S2=0). Custom AmneziaWG obfuscation headers (H1=5, H2=2, H3=3, "
                  "H4=4) or non-zero padding (S1=0, S2=0) are incompatible with Cloudflare WARP "
                  "servers and should only be directed to a dedicated AmneziaWG server.",
                  "AWG config updated: profile='Cloudflare WARP', endpoint=162.159.193.5:2408, "
                  "ipv4=10.5.5.5, fallbacks=6, Jc=0, S1=0, H1..H4=(5, 2, 3, 4)",
              }));
  }
  EXPECT_EQ(status_line(),
            "profile='Cloudflare WARP' ep=162.159.193.5:2408 fallbacks=6 "
            "ipv4=10.5.5.5 jc=0 s1=0 s2=0 h1=5 ka=Some(20)");
  {
    StderrCapture log;
    // Null arguments keep what is set, so the address stays 10.5.5.5. The endpoint is no longer a
    // WARP one, so the warnings, the name and the fallbacks go.
    SetAwgConfigParams("198.51.100.9:443", nullptr, nullptr, nullptr, nullptr, 2, 10, 30, 8, 0, 0, 0, 0, 0);
    EXPECT_EQ(log.lines(), Lines{"AWG config updated: profile='Custom AWG (198.51.100.9:443)', "
                                 "endpoint=198.51.100.9:443, ipv4=10.5.5.5, fallbacks=0, Jc=2, S1=8, "
                                 "H1..H4=(1, 2, 3, 4)"});
  }
  {
    StderrCapture log;
    // 65561 is cut to its low 16 bits, which leaves 25.
    SetAwgPersistentKeepalive(65536 + 25);
    ApplyAwgWarpPreset();
    EXPECT_EQ(log.lines(), (Lines{"AWG persistent keepalive set to Some(25)",
                                  "AWG: preset WARP mode applied (profile='Cloudflare WARP', Jc=0, "
                                  "Jmin=0, Jmax=0, fallbacks=6)"}));
  }
  // The preset keeps the endpoint, the address and the keepalive.
  EXPECT_EQ(status_line(),
            "profile='Cloudflare WARP' ep=198.51.100.9:443 fallbacks=6 "
            "ipv4=10.5.5.5 jc=0 s1=0 s2=0 h1=1 ka=Some(25)");
}

// An endpoint the INI's grammar refuses changes nothing, not even the other
// fields of the same call; one it accepts may still hold control
// characters, which no status text carries raw.
TEST_F(AwgProfile, FieldSetterEndpointAnswersToTheIniGrammar) {
  {
    StderrCapture quiet;
    // Installs a known profile, so the refusals below have something to preserve.
    SetAwgConfigParams("198.51.100.9:443", kPrivate.c_str(), nullptr, kPeer.c_str(), "10.5.5.5", 2, 0, 0, 0,
                       0, 0, 0, 0, 0);
  }
  const std::string before = status_line();
  const struct {
    const char* endpoint;
    const char* line;
  } refused[] = {
      {"\x05\x06reason\x18",
       "[ERROR] set_awg_config: invalid Endpoint format '\\x05\\x06reason\\x18': missing port separator "
       "':'; keeping the previous profile"},
      {"198.51.100.7:51820\nPrivateKey = x",
       "[ERROR] set_awg_config: invalid Endpoint port '51820\\x0aPrivateKey = x': must be an integer "
       "between 1 and 65535; keeping the previous profile"},
      {"[2001:db8::1]51820",
       "[ERROR] set_awg_config: invalid IPv6 endpoint '[2001:db8::1]51820': expected ':' port after ']'; "
       "keeping the previous profile"},
      {"'h.example:0'",
       "[ERROR] set_awg_config: invalid Endpoint port '0': port 0 is not allowed; keeping "
       "the previous profile"},
  };
  for (const auto& c : refused) {
    StderrCapture log;
    // The address, the 7 and the 9 differ from the installed values and would show in the status
    // line as ipv4, jc and h1 if a refused call were applied in part.
    SetAwgConfigParams(c.endpoint, nullptr, nullptr, nullptr, "10.6.6.6", 7, 0, 0, 0, 0, 9, 0, 0, 0);
    EXPECT_EQ(log.lines(), Lines{c.line});
    EXPECT_EQ(status_line(), before);
  }
  {
    // Quotes and spaces around it are cleaned as the INI cleans them.
    StderrCapture quiet;
    // Spaces and both layers of quotes come off, leaving a plain host and port.
    SetAwgConfigParams(" \"'198.51.100.8:444'\" ", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0,
                       0);
  }
  EXPECT_EQ(status_line(),
            "profile='Custom AWG (198.51.100.8:444)' ep=198.51.100.8:444 fallbacks=0 "
            "ipv4=10.5.5.5 jc=0 s1=0 s2=0 h1=1 ka=Some(20)");
  // The loop variable is unsigned because plain char may be signed, and bytes from 0x80 up would
  // then be negative and count as below 0x20.
  const auto has_control = [](const std::string& text) {
    for (const unsigned char c : text)
      if (c < 0x20 || c == 0x7F) return true;
    return false;
  };
  {
    StderrCapture quiet;
    // Here the newline stands before the last colon, so it falls into the host and the port is a
    // clean 51820. In the refused row above it follows the port digits and spoils the number.
    SetAwgConfigParams("ho\x01st\nPrivateKey = x:51820", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0,
                       0, 0, 0);
  }
  const std::string line = status_line();
  EXPECT_FALSE(has_control(line)) << line;
  EXPECT_EQ(line,
            "profile='Custom AWG (ho\\x01st\\x0aPrivateKey = x:51820)' "
            "ep=ho\\x01st\\x0aPrivateKey = x:51820 fallbacks=0 ipv4=10.5.5.5 jc=0 s1=0 s2=0 h1=1 "
            "ka=Some(20)");
  {
    StderrCapture quiet;
    // A name from the INI also ends up in the status line and is held to the same rule.
    EXPECT_EQ(SetAwgConfig(profile("Name = a\x05b\x7F\tc").c_str()), 0);
  }
  EXPECT_FALSE(has_control(status_line())) << status_line();
}

TEST_F(AwgProfile, KeepaliveWhoseLow16BitsAreZeroIsOff) {
  StderrCapture quiet;
  // 131072 is 2 * 65536, so its low 16 bits are 0. The low bits of -1 are 65535, yet it is off as
  // well: a negative value must be caught before the cut.
  for (int seconds : {131072, 0, -1, INT_MIN}) {
    // Switches the keepalive on first, so that None can come from nothing but the next call.
    SetAwgPersistentKeepalive(25);
    SetAwgPersistentKeepalive(seconds);
    EXPECT_NE(status_line().find(" ka=None"), std::string::npos) << seconds;
  }
  // The low 16 bits of INT_MAX are all ones, which gives the largest interval, 65535.
  SetAwgPersistentKeepalive(INT_MAX);
  EXPECT_NE(status_line().find(" ka=Some(65535)"), std::string::npos);
}

}  // namespace

// Runs in two modes: with the print argument it writes the status line and exits, otherwise it
// hands over to the test runner. The check comes first so that the child neither runs tests nor
// changes the profile.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], kPrintStatusLine) == 0) {
    // No newline is added, because the parent compares the whole output with the expected line.
    std::printf("%s", status_line().c_str());
    return 0;
  }
  return zelpor::test::run_each_test_in_own_process(argc, argv);
}
