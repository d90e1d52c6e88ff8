// The probe initiation: its fixed and random bytes, and its mac1 checked
// with Python's hashlib.
#include "awg/protocol/probe_initiation.h"

#include <gtest/gtest.h>

#include <string>

#include "awg/profile/warp.h"
#include "awg/protocol/handshake.h"
#include "awg/test_bytes.h"

namespace zelpor::awg {
namespace {

using test::hex_of;

struct Signed {
  std::vector<uint8_t> message;
  std::string peer_key;  // Base64
};

// mac1 of each message as the protocol defines it, by Python's hashlib:
// keyed BLAKE2s-128 over bytes 0..115 with the key BLAKE2s-256("mac1----"
// || peer key). One line per message.
std::vector<std::string> python_mac1s(const std::vector<Signed>& messages) {
  std::string program = "import base64, hashlib\n";
  for (const auto& m : messages) {
    program += "key = hashlib.blake2s(b\"mac1----\" + base64.b64decode(\"" + m.peer_key + "\")).digest()\n";
    program += "msg = bytes.fromhex(\"" + hex_of(m.message) + "\")\n";
    program += "print(hashlib.blake2s(msg[:116], key=key, digest_size=16).hexdigest())\n";
  }
  std::vector<std::string> lines;
  const std::string output = test::python_output(program);
  for (size_t at = 0; at < output.size();) {
    const size_t end = output.find('\n', at);
    lines.push_back(output.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::string mac1_of(const std::vector<uint8_t>& message) {
  return hex_of(std::span(message).subspan(kInitiationMac1Offset, 16));
}

TEST(ProbeInitiation, LayoutAndMac1ForTheGivenKey) {
  const std::string other_key = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
  const std::vector<uint8_t> a = build_wg_initiation_probe(other_key);
  const std::vector<uint8_t> b = build_wg_initiation_probe(other_key);
  ASSERT_EQ(a.size(), kInitiationLen);
  ASSERT_EQ(b.size(), kInitiationLen);
  EXPECT_EQ(hex_of(std::span(a).first(4)), "01000000");
  EXPECT_EQ(hex_of(std::span(a).subspan(132)), std::string(32, '0'));
  EXPECT_EQ(hex_of(std::span(a).first(4)), hex_of(std::span(b).first(4)));
  EXPECT_EQ(hex_of(std::span(a).subspan(132)), hex_of(std::span(b).subspan(132)));
  // Sender index, ephemeral, encrypted static and timestamp are fresh.
  for (auto [offset, length] : {std::pair{4, 4}, {8, 32}, {40, 48}, {88, 28}, {116, 16}})
    EXPECT_NE(hex_of(std::span(a).subspan(offset, length)), hex_of(std::span(b).subspan(offset, length)))
        << offset;
  const std::vector<std::string> reference = python_mac1s({{a, other_key}, {b, other_key}});
  ASSERT_EQ(reference.size(), 2u) << "python3 with hashlib is needed";
  EXPECT_EQ(mac1_of(a), reference[0]);
  EXPECT_EQ(mac1_of(b), reference[1]);
}

TEST(ProbeInitiation, AnUndecodableKeyMeansTheWarpPeer) {
  const std::string warp_key(warp_peer_public_key);
  std::vector<Signed> messages;
  for (const char* bad :
       {"not base64!", "bmXOC+F1FxEMF9dyiK2H5", "bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo"})
    messages.push_back({build_wg_initiation_probe(bad), warp_key});
  messages.push_back({build_warp_probe_initiation(), warp_key});
  const std::vector<std::string> reference = python_mac1s(messages);
  ASSERT_EQ(reference.size(), messages.size()) << "python3 with hashlib is needed";
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_EQ(messages[i].message.size(), kInitiationLen);
    EXPECT_EQ(mac1_of(messages[i].message), reference[i]) << i;
  }
}

}  // namespace
}  // namespace zelpor::awg
