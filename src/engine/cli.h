// The engine's command line: reading the options, the rules checked after
// reading, the usage text, and the hand-off to the embedding interface that
// ends in the readiness line. Every argument error is an exit value (code and
// the standard-error text written in one piece), never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelpor::engine {

inline constexpr std::string_view kDefaultProgramName = "zelpor-proxy-host";
inline constexpr std::string_view kDefaultBind = "127.0.0.1";
inline constexpr uint16_t kDefaultMtprotoPort = 1443;
inline constexpr uint16_t kDefaultSocks5Port = 10808;
inline constexpr int32_t kDefaultStandby = 2;
inline constexpr int32_t kMinStandby = 1;
inline constexpr int32_t kMaxStandby = 16;
inline constexpr size_t kMaxCredentialBytes = 255;

// Exit codes of the command line.
inline constexpr int kExitStartFailed = 1;   // cache directory or start call
inline constexpr int kExitBadArguments = 2;  // argument errors and help

enum class ProxyProtocol { MTProto, Socks5 };

// The options after every rule has passed.
struct CliOptions {
  ProxyProtocol mode = ProxyProtocol::MTProto;
  std::string bind{kDefaultBind};  // exactly as the user wrote it
  uint16_t port = 0;               // effective port (default by mode)
  std::string secret;              // normalised 32 hex digits; empty in SOCKS5 mode
  std::optional<std::string> worker;
  std::optional<std::string> username;  // both or neither
  std::optional<std::string> password;
  std::optional<std::string> cache_dir;
  int32_t standby = kDefaultStandby;
  bool tls = false;
  bool nodelay = false;
  bool verbose = false;
};

// The process ends with `code` after `message` is written to standard error.
struct CliExit {
  int code = 0;
  std::string message;
  friend bool operator==(const CliExit&, const CliExit&) = default;
};

std::string usage_text(std::string_view program);

// Reads the whole process argument list (argv[0] included) and checks the
// rules in their order. The first failure wins.
rt::Result<CliOptions, CliExit> read_command_line(std::span<const std::string> args);

// Trim, lower-case, drop "0x", drop a "dd"/"ee" prefix of a long text; the
// result must be exactly 32 hex digits.
std::optional<std::string> normalize_mtproto_secret(std::string_view secret);

// Non-empty, and nothing that SetWorkerHost refuses: no white space, no
// control character, no "/" or "?" (so no "://").
bool is_worker_hostname(std::string_view worker);

// "@@ZELPOR_READY protocol={} bind={} port={} uplink={}\n"
std::string readiness_line(const CliOptions& options);

// The calls the hand-off makes on the engine. The command line uses the
// exported C functions; tests record the calls instead.
class EngineCalls {
 public:
  virtual ~EngineCalls() = default;
  virtual void set_cache_dir(const char* path) = 0;
  virtual void set_worker_host(int enabled, const char* host) = 0;
  virtual void set_socks5_credentials(const char* username, const char* password) = 0;
  virtual void set_transport_tls(int enabled) = 0;
  virtual void set_tls_record_padding(int enabled) = 0;
  virtual void set_client_hello_split(int enabled) = 0;
  virtual void set_tcp_nodelay(int enabled) = 0;
  virtual void set_pool_size(int size) = 0;
  virtual void set_mtproto_standby_per_active_slot(int count) = 0;
  virtual void set_socks5_optimistic(int enabled) = 0;
  virtual void set_route_intent(int mode) = 0;
  virtual void set_socks5_uplink_mode(int mode) = 0;
  virtual int start_proxy(const char* bind, uint16_t port, const char* unused, const char* secret,
                          int verbose) = 0;
  virtual int start_socks5_proxy(const char* bind, uint16_t port, int verbose) = 0;
  // The text of GetLastError, released again; null when there is none.
  virtual std::optional<std::string> last_error() = 0;
};

// The exported C functions of this engine.
EngineCalls& embedding_interface_calls();

// ": {trimmed last error}" or empty.
std::string last_error_suffix(EngineCalls& engine);

// Creates the cache directory, passes every setting to the engine in the
// fixed order and starts the session. Success is the readiness line.
rt::Result<std::string, CliExit> hand_off(const CliOptions& options, EngineCalls& engine);

// The program entry: read, hand off, print the readiness line, then keep the
// process alive until it is terminated. Returns only to exit.
int cli_main(int argc, char** argv);

}  // namespace zelpor::engine
