/*
 * Checks the ClientHello that the TLS client sends, and where it is to be split, on bytes OpenSSL
 * really produces rather than stored samples. client_hello runs a handshake with no peer and
 * returns the first flight; offered_suites and name_offset then locate fields in those raw bytes,
 * so the expected positions do not come from the code under test. Profile names, server names and
 * host rules are tested by plain calls.
 */
#include "ws/client_hello_split.h"
#include "ws/tls_profiles.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <vector>

#include "core/log.h"

namespace zelpor::ws {
namespace {

// The first flight of a real OpenSSL client with the given profile and
// server name, captured from a memory BIO.
std::vector<uint8_t> client_hello(const TlsConfig& config, const std::string& server_name) {
  SSL* ssl = SSL_new(config->native_handle());
  TlsClientSetup setup(config, server_name, tls_server_name_for(server_name));
  EXPECT_TRUE(setup.prepare(ssl));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  // ssl now owns both BIOs and SSL_free releases them, so the bytes must be copied out before
  // that.
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  // The empty input BIO has no answer to give, so the handshake stops with -1 once the ClientHello
  // is in `out`.
  EXPECT_EQ(SSL_do_handshake(ssl), -1);
  std::vector<uint8_t> bytes(BIO_ctrl_pending(out));
  BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
  SSL_free(ssl);
  return bytes;
}

// Record header (5), handshake header (4), version (2) and random (32) put the session ID's length
// at offset 43. With a 32-byte ID the suites' length is at 76 and the first suite at 78.
std::vector<uint16_t> offered_suites(const std::vector<uint8_t>& hello) {
  size_t sid = hello[43];
  size_t len = hello[44 + sid] << 8 | hello[45 + sid];
  std::vector<uint16_t> out;
  for (size_t i = 0; i < len; i += 2) {
    uint16_t code = static_cast<uint16_t>(hello[46 + sid + i] << 8 | hello[47 + sid + i]);
    if (code != 0x00FF) out.push_back(code);  // renegotiation signalling value, not a suite
  }
  return out;
}

TEST(TlsProfiles, OfferExactlyTheProfileOrder) {
  for (auto profile : {TlsFingerprint::Chrome, TlsFingerprint::Firefox, TlsFingerprint::Safari}) {
    auto hello = client_hello(tls_config_for_profile(profile), "relay.example.com");
    const auto& order = cipher_suite_order(profile);
    EXPECT_EQ(offered_suites(hello), std::vector<uint16_t>(order.begin(), order.end()))
        << fingerprint_name(profile);
  }
}

TEST(TlsProfiles, NamesRotationAndFallback) {
  EXPECT_EQ(fingerprint_for_rotation(0), TlsFingerprint::Chrome);
  EXPECT_EQ(fingerprint_for_rotation(1), TlsFingerprint::Firefox);
  EXPECT_EQ(fingerprint_for_rotation(2), TlsFingerprint::Safari);
  EXPECT_EQ(fingerprint_for_rotation(3), TlsFingerprint::Chrome);
  EXPECT_EQ(tls_config_for_fingerprint("IOS"), tls_config_for_profile(TlsFingerprint::Safari));
  EXPECT_EQ(tls_config_for_fingerprint("Safari"), tls_config_for_profile(TlsFingerprint::Safari));
  EXPECT_EQ(tls_config_for_fingerprint(""), tls_config_for_profile(TlsFingerprint::Chrome));

  // With debug output off, the mapping of Edge stays silent but the unsupported name still warns.
  core::set_verbose_logging(false);
  testing::internal::CaptureStderr();
  EXPECT_EQ(tls_config_for_fingerprint("EDGE"), tls_config_for_profile(TlsFingerprint::Chrome));
  EXPECT_EQ(tls_config_for_fingerprint("Opera"), tls_config_for_profile(TlsFingerprint::Chrome));
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(quiet.find("[WARN] TLS fingerprint profile 'opera' is not supported"), std::string::npos);

  core::set_verbose_logging(true);
  testing::internal::CaptureStderr();
  tls_config_for_fingerprint("EDGE");
  core::set_verbose_logging(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[DEBUG] TLS fingerprint profile 'edge' mapped to Chrome cipher suites\n");
  EXPECT_EQ(parse_tls_fingerprint("360").kind, FingerprintKind::Alias);
  EXPECT_EQ(parse_tls_fingerprint("Randomized").kind, FingerprintKind::Known);
}

TEST(TlsProfiles, ServerName) {
  EXPECT_EQ(tls_server_name_for("relay.example.com"), "relay.example.com");
  EXPECT_EQ(tls_server_name_for("2606:4700::1"), "2606:4700::1");
  EXPECT_EQ(tls_server_name_for("bad host"), "127.0.0.1");
  EXPECT_EQ(tls_server_name_for(""), "127.0.0.1");
}

// Gives hello.size() when the name is absent.
size_t name_offset(const std::vector<uint8_t>& hello, const std::string& name) {
  auto it = std::search(hello.begin(), hello.end(), name.begin(), name.end());
  return static_cast<size_t>(it - hello.begin());
}

TEST(ClientHelloSplit, SplitPointInsideTheServerName) {
  auto config = tls_config_for_profile(TlsFingerprint::Chrome);
  const std::string worker = "my-relay.someone.workers.dev";
  auto hello = client_hello(config, worker);
  // The cut falls four bytes into "workers.dev": 17 + 4 = 21, just after "my-relay.someone.work".
  EXPECT_EQ(client_hello_sni_split_point(hello), name_offset(hello, worker) + worker.find("workers.dev") + 4);

  const std::string pages = "site.pages.dev";
  hello = client_hello(config, pages);
  // Here the cut is the middle of the whole name: 14 / 2 = 7, after "site.pa".
  EXPECT_EQ(client_hello_sni_split_point(hello), name_offset(hello, pages) + pages.size() / 2);

  // Middle of a longer name still counts.
  const std::string middle = "a.workers.dev.example.org";
  hello = client_hello(config, middle);
  // The middle of these 25 bytes would be 12; expecting 6 shows that "workers.dev" takes
  // precedence.
  EXPECT_EQ(client_hello_sni_split_point(hello), name_offset(hello, middle) + 2 + 4);

  EXPECT_EQ(client_hello_sni_split_point(client_hello(config, "abcd")), std::nullopt);
  // TLS does not carry IP addresses in the server name extension, so there is no name to split.
  EXPECT_EQ(client_hello_sni_split_point(client_hello(config, "104.16.1.1")), std::nullopt);
}

TEST(ClientHelloSplit, MalformedInputs) {
  auto hello = client_hello(tls_config_for_profile(TlsFingerprint::Chrome), "relay.example.org");
  // 8 bytes end inside the handshake header, 43 just before the session ID's length, and 60 before
  // the server name can begin.
  for (size_t cut : {0u, 8u, 43u, 60u}) {
    std::vector<uint8_t> part(hello.begin(), hello.begin() + cut);
    EXPECT_EQ(client_hello_sni_split_point(part), std::nullopt) << cut;
  }
  auto not_handshake = hello;
  // Byte 0 is the record type: 23 is application data, not handshake (22).
  not_handshake[0] = 23;
  EXPECT_EQ(client_hello_sni_split_point(not_handshake), std::nullopt);
  auto not_hello = hello;
  // Byte 5 is the handshake type: 2 is a ServerHello, not a ClientHello (1).
  not_hello[5] = 2;
  EXPECT_EQ(client_hello_sni_split_point(not_hello), std::nullopt);
}

TEST(ClientHelloSplit, AppliesOnlyToWorkersAndPagesHosts) {
  EXPECT_TRUE(client_hello_split_applies("x.workers.dev", true));
  // The domain counts anywhere in the host, not only at its end.
  EXPECT_TRUE(client_hello_split_applies("x.pages.dev.example", true));
  EXPECT_FALSE(client_hello_split_applies("x.workers.dev", false));
  EXPECT_FALSE(client_hello_split_applies("relay.example.com", true));
}

}  // namespace
}  // namespace zelpor::ws
