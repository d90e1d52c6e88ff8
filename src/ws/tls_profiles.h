// Browser-like TLS client profiles for uplink dials. The profiles differ
// only in the order of the offered cipher suites; verification, versions,
// ALPN and resumption are the same for all of them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

namespace zelpor::ws {

enum class TlsFingerprint { Chrome, Firefox, Safari };
enum class FingerprintKind { Known, Alias, Unsupported };

struct ParsedFingerprint {
  std::string canonical;  // lower-cased canonical or given name
  FingerprintKind kind;
};

// "chrome", "firefox", "safari", "ios", "randomized" are known; "edge",
// "android", "qq", "360" are aliases of chrome; anything else is
// unsupported (chrome is used). Compared after ASCII lower-casing.
ParsedFingerprint parse_tls_fingerprint(std::string_view name);

// The nine IANA code points of a profile, first offered first.
const std::array<uint16_t, 9>& cipher_suite_order(TlsFingerprint profile);

// Rotation value mod 3: chrome, firefox, safari.
TlsFingerprint fingerprint_for_rotation(uint64_t rotation) noexcept;
std::string_view fingerprint_name(TlsFingerprint profile) noexcept;

// Shared, immutable client contexts, built once on first use: TLS 1.2 and
// 1.3, ALPN "http/1.1", peer verification against the operating system's
// root store (OpenSSL's default paths, so SSL_CERT_FILE can add a CA), a
// client session cache for resumption.
using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;
TlsConfig tls_config_for_profile(TlsFingerprint profile);
// The context for relay paths: the TLS library's own suite order.
TlsConfig relay_path_tls_config();
// By name, with the debug line for aliases and the warning for unknown names.
TlsConfig tls_config_for_fingerprint(std::string_view name);

// The relay-path context for a relay request path ("/tcp", "/tcp-v2" with
// a target), else the named profile's.
TlsConfig tls_config_for(std::string_view path, std::string_view profile_name);

// The server name a dial presents and verifies: the host when it is a valid
// DNS name or an IP literal, else "127.0.0.1".
std::string tls_server_name_for(std::string_view host);

}  // namespace zelpor::ws

struct ssl_st;
struct ssl_session_st;

namespace zelpor::ws {

enum class TlsHandshakeKind { Full, FullAfterHelloRetry, Resumed, NotReported };

// Per-connection TLS client set-up: server name (SNI only for DNS names),
// host-name verification, a resumable session from the context's cache of
// 128 sessions by host, and a watch on the handshake messages so the kind
// of handshake can be told afterwards.
class TlsClientSetup {
 public:
  TlsClientSetup(TlsConfig config, std::string host, std::string server_name);
  ~TlsClientSetup();
  TlsClientSetup(const TlsClientSetup&) = delete;
  TlsClientSetup& operator=(const TlsClientSetup&) = delete;

  // Call on the connection's SSL before the handshake; false when the
  // verification target could not be set.
  bool prepare(ssl_st* ssl);
  // After a completed handshake: full, full after HelloRetryRequest, resumed.
  // The SSL object keeps what it needs for later (the cache key for
  // tickets that arrive after the handshake), so the set-up may end first.
  TlsHandshakeKind handshake_kind(ssl_st* ssl) const;

 private:
  TlsConfig config_;
  std::string host_;
  std::string server_name_;
};

}  // namespace zelpor::ws
