/*
 * Builds the client TLS contexts for dials, picks one by request path or profile name, and
 * prepares single connections for the handshake. Each context made here carries its own session
 * cache in an ex_data slot; each prepared SSL carries its host and a ClientHello count in another.
 * prepare() must run before the handshake, because the callbacks look there for the host under
 * which a copy of a new session is filed. A later connection to that host on the same context is
 * offered the stored session, and handshake_kind() reads the count afterwards.
 */
#include "ws/tls_profiles.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "core/random.h"
#include "core/text.h"
#include "ws/handshake.h"
#include "ws/tls_transport.h"

namespace zelpor::ws {
namespace {

// Every code in these tables needs a row in kSuiteNames, or building the context panics.
constexpr std::array<uint16_t, 9> kChromeOrder{0x1301, 0x1302, 0x1303, 0xC02B, 0xC02F,
                                               0xC02C, 0xC030, 0xCCA9, 0xCCA8};
constexpr std::array<uint16_t, 9> kFirefoxOrder{0x1301, 0x1303, 0x1302, 0xC02B, 0xC02F,
                                                0xCCA9, 0xCCA8, 0xC02C, 0xC030};
constexpr std::array<uint16_t, 9> kSafariOrder{0x1301, 0x1302, 0x1303, 0xC02C, 0xC02B,
                                               0xC030, 0xC02F, 0xCCA9, 0xCCA8};
constexpr size_t kSessionCacheSize = 128;
// The leading byte is the length of the name, 8 for "http/1.1", as the ALPN wire format wants. The
// array also ends in a NUL, which must not be sent.
constexpr unsigned char kAlpnHttp11[] = "\x08http/1.1";

struct SuiteName {
  uint16_t code;
  const char* openssl_name;
  bool tls13;
};
constexpr SuiteName kSuiteNames[] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", true},         {0x1302, "TLS_AES_256_GCM_SHA384", true},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", true},   {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384", false}, {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256", false},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384", false},   {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", false},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305", false},
};

const SuiteName& suite(uint16_t code) {
  for (const auto& s : kSuiteNames)
    if (s.code == code) return s;
  core::panic("unknown cipher suite in a TLS profile");
}

// OpenSSL takes TLS 1.3 suites through a separate call from the older ones, so a profile's order
// is split into two lists that each keep their relative order. Firefox gives
// "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384" for TLS 1.3.
std::string suite_list(TlsFingerprint profile, bool tls13) {
  std::string out;
  for (uint16_t code : cipher_suite_order(profile)) {
    const auto& s = suite(code);
    if (s.tls13 != tls13) continue;
    if (!out.empty()) out += ':';
    out += s.openssl_name;
  }
  return out;
}

// Resumable sessions by host, most recent first, at most 128 per context.
class SessionCache {
 public:
  // Takes over the caller's reference to the session. An entry already held for the host is freed
  // first, so a host has one session and moves to the front.
  void remember(const std::string& host, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(host); it != index_.end()) {
      SSL_SESSION_free(it->second->second);
      order_.erase(it->second);
      index_.erase(it);
    }
    order_.emplace_front(host, session);
    index_[host] = order_.begin();
    // Storing a 129th host drops the one stored longest ago; lookup() does not reorder, so being
    // used does not keep an entry. The index entry goes before the list node because its key is
    // read from that node.
    while (order_.size() > kSessionCacheSize) {
      SSL_SESSION_free(order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  // A copy for one connection, or null. The cached session itself is never
  // handed to a connection: a connection's handshake can mark the session
  // object it was given not resumable, which would lose resumption for
  // every later dial of the host.
  SSL_SESSION* lookup(const std::string& host) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(host);
    if (it == index_.end()) return nullptr;
    // Copied while the lock is held, since remember() on another thread could free the stored
    // session. The caller must free the copy.
    return SSL_SESSION_dup(it->second->second);
  }

 private:
  std::mutex mutex_;
  // Owns one reference per session. List iterators stay valid while other entries come and go,
  // which lets index_ hold them.
  std::list<std::pair<std::string, SSL_SESSION*>> order_;
  std::unordered_map<std::string, std::list<std::pair<std::string, SSL_SESSION*>>::iterator> index_;
};

// What one connection keeps beside its SSL object, owned by it: the cache
// key (session tickets of TLS 1.3 arrive after the handshake, while the
// tunnel reads) and the ClientHellos sent so far.
struct ConnectionState {
  std::string host;
  int client_hellos_sent = 0;
};

// OpenSSL calls this when the SSL is freed. The pointer is null for an SSL that was never
// prepared, which delete accepts.
void free_connection_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<ConnectionState*>(ptr);
}

int g_cache_index = -1;       // SSL_CTX ex_data: SessionCache*
int g_connection_index = -1;  // SSL ex_data: ConnectionState*, freed with the SSL

ConnectionState* connection_state(const SSL* ssl) {
  return static_cast<ConnectionState*>(SSL_get_ex_data(ssl, g_connection_index));
}

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_cache_index));
  auto* state = connection_state(ssl);
  // Null when the context has no cache or the connection did not go through prepare(); nothing is
  // stored then.
  if (!cache || !state) return 0;
  // The cache keeps a copy: the connection's own session object is marked
  // not resumable when the connection ends without a close_notify, which is
  // how tunnels and failed upgrades end.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) cache->remember(state->host, copy);
  return 0;  // the connection keeps its own reference
}

void on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  // Only handshake messages written by this side count, and the first byte of such a message is
  // its type. A second ClientHello means the server answered the first with a HelloRetryRequest.
  if (!write_p || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
  if (static_cast<const uint8_t*>(buf)[0] != SSL3_MT_CLIENT_HELLO) return;
  if (auto* state = connection_state(ssl)) ++state->client_hellos_sent;
}

// The ex_data slots, made once (also for contexts built elsewhere that a
// connection set-up is given).
void make_ex_indices() {
  // Registering again would hand out new slots and hide the pointers stored under the old ones.
  static std::once_flag indices;
  std::call_once(indices, [] {
    g_cache_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    g_connection_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_connection_state);
  });
}

// A null profile leaves the suite order to the library. The first setting that fails stops the
// chain and ends in a panic, so a context with the wrong versions or suites is not handed out.
TlsConfig build_config(const TlsFingerprint* profile) {
  make_ex_indices();
  auto config = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = config->native_handle();
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
  if (profile) {
    ok = ok && SSL_CTX_set_cipher_list(ctx, suite_list(*profile, false).c_str()) == 1 &&
         SSL_CTX_set_ciphersuites(ctx, suite_list(*profile, true).c_str()) == 1;
  }
  // Unlike the setters above, this one returns 0 on success.
  ok = ok && SSL_CTX_set_alpn_protos(ctx, kAlpnHttp11, sizeof kAlpnHttp11 - 1) == 0;
  if (!ok) core::panic("TLS client configuration refused");
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Client mode makes OpenSSL report new sessions to the callback, and NO_INTERNAL_STORE keeps
  // them out of its own cache, so SessionCache is the one store.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, on_new_session);
  TlsTransport::prepare_context(ctx);
  SSL_CTX_set_ex_data(ctx, g_cache_index, new SessionCache());  // lives with the process
  return config;
}

bool is_dns_name(std::string_view host) {
  // One trailing dot, the mark of a fully qualified name, is allowed and does not count towards
  // the 253 characters.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  // The <= lets an empty last label be seen: "a.." loses one dot, "a" passes, then start 2 equals
  // size 2 and the empty label is refused.
  while (start <= host.size()) {
    size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) dot = host.size();
    std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

bool is_ip_literal(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

}  // namespace

ParsedFingerprint parse_tls_fingerprint(std::string_view name) {
  const std::string lower = core::ascii_lower(name);
  // An empty name counts as known, so it selects Chrome without a log line.
  if (lower.empty()) return {"chrome", FingerprintKind::Known};
  for (std::string_view known : {"chrome", "firefox", "safari", "ios", "randomized"})
    if (lower == known) return {lower, FingerprintKind::Known};
  for (std::string_view alias : {"edge", "android", "qq", "360"})
    if (lower == alias) return {lower, FingerprintKind::Alias};
  return {lower, FingerprintKind::Unsupported};
}

const std::array<uint16_t, 9>& cipher_suite_order(TlsFingerprint profile) {
  switch (profile) {
    case TlsFingerprint::Firefox:
      return kFirefoxOrder;
    case TlsFingerprint::Safari:
      return kSafariOrder;
    case TlsFingerprint::Chrome:
      break;
  }
  return kChromeOrder;
}

TlsFingerprint fingerprint_for_rotation(uint64_t rotation) noexcept {
  // A rotation of 7 leaves 7 % 3 = 1 and gives Firefox.
  switch (rotation % 3) {
    case 1:
      return TlsFingerprint::Firefox;
    case 2:
      return TlsFingerprint::Safari;
    default:
      return TlsFingerprint::Chrome;
  }
}

std::string_view fingerprint_name(TlsFingerprint profile) noexcept {
  switch (profile) {
    case TlsFingerprint::Firefox:
      return "firefox";
    case TlsFingerprint::Safari:
      return "safari";
    case TlsFingerprint::Chrome:
      break;
  }
  return "chrome";
}

// The first call builds all three contexts, whichever is asked for, and concurrent first calls
// wait for it. Each context has its own session cache, so a session obtained under one profile is
// not offered under another.
TlsConfig tls_config_for_profile(TlsFingerprint profile) {
  static const TlsFingerprint kChrome = TlsFingerprint::Chrome, kFirefox = TlsFingerprint::Firefox,
                              kSafari = TlsFingerprint::Safari;
  // Never destroyed: dials on detached tasks may still hold them at exit.
  static const TlsConfig* chrome = new TlsConfig(build_config(&kChrome));
  static const TlsConfig* firefox = new TlsConfig(build_config(&kFirefox));
  static const TlsConfig* safari = new TlsConfig(build_config(&kSafari));
  switch (profile) {
    case TlsFingerprint::Firefox:
      return *firefox;
    case TlsFingerprint::Safari:
      return *safari;
    case TlsFingerprint::Chrome:
      break;
  }
  return *chrome;
}

TlsConfig relay_path_tls_config() {
  static const TlsConfig* relay = new TlsConfig(build_config(nullptr));
  return *relay;
}

TlsConfig tls_config_for_fingerprint(std::string_view name) {
  auto parsed = parse_tls_fingerprint(name);
  const auto& n = parsed.canonical;
  if (n == "firefox") return tls_config_for_profile(TlsFingerprint::Firefox);
  if (n == "safari" || n == "ios") return tls_config_for_profile(TlsFingerprint::Safari);
  // Drawn anew on each call, so two dials with this name can get different profiles.
  if (n == "randomized") {
    return tls_config_for_profile(fingerprint_for_rotation(static_cast<uint32_t>(core::thread_random_u64())));
  }
  if (parsed.kind == FingerprintKind::Alias) {
    core::log_debug("TLS fingerprint profile '{}' mapped to Chrome cipher suites", n);
  } else if (parsed.kind == FingerprintKind::Unsupported) {
    core::log_warn(
        "TLS fingerprint profile '{}' is not supported; using the Chrome profile without altering "
        "security",
        core::escape_log_text(n));
  }
  return tls_config_for_profile(TlsFingerprint::Chrome);
}

TlsConfig tls_config_for(std::string_view path, std::string_view profile_name) {
  // The profile name is not parsed for relay paths, so an alias or unknown name is not logged
  // here.
  if (is_tcp_relay_path(path)) return relay_path_tls_config();
  return tls_config_for_fingerprint(profile_name);
}

std::string tls_server_name_for(std::string_view host) {
  if (is_ip_literal(host) || is_dns_name(host)) return std::string(host);
  return "127.0.0.1";
}

TlsClientSetup::TlsClientSetup(TlsConfig config, std::string host, std::string server_name)
    : config_(std::move(config)), host_(std::move(host)), server_name_(std::move(server_name)) {}

TlsClientSetup::~TlsClientSetup() = default;

bool TlsClientSetup::prepare(SSL* ssl) {
  make_ex_indices();
  auto* state = new ConnectionState{host_, 0};
  // Once stored, the state belongs to the SSL and is freed with it, so the later failure returns
  // must not delete it.
  if (SSL_set_ex_data(ssl, g_connection_index, state) != 1) {
    delete state;
    return false;
  }
  SSL_set_msg_callback(ssl, on_message);
  // SNI has no form for IP addresses, so none is sent for a literal, and the certificate is
  // matched against its IP entries instead of its DNS names.
  const bool literal = is_ip_literal(server_name_);
  // SSL_set_tlsext_host_name, written out: the macro casts C's way.
  if (!literal && SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                           const_cast<char*>(server_name_.c_str())) != 1)
    return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name_.c_str()) != 1) return false;
  } else if (SSL_set1_host(ssl, server_name_.c_str()) != 1) {
    return false;
  }
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_cache_index));
  if (cache) {
    if (SSL_SESSION* session = cache->lookup(host_)) {
      SSL_set_session(ssl, session);
      // SSL_set_session took its own reference, so the copy from lookup() is released here.
      SSL_SESSION_free(session);
    }
  }
  return true;
}

TlsHandshakeKind TlsClientSetup::handshake_kind(SSL* ssl) const {
  // Tested first because a resumed handshake sends ClientHellos too, and the count alone would
  // report it as full.
  if (SSL_session_reused(ssl)) return TlsHandshakeKind::Resumed;
  const auto* state = connection_state(ssl);
  const int hellos = state ? state->client_hellos_sent : 0;
  if (hellos >= 2) return TlsHandshakeKind::FullAfterHelloRetry;
  if (hellos == 1) return TlsHandshakeKind::Full;
  return TlsHandshakeKind::NotReported;
}

}  // namespace zelpor::ws
