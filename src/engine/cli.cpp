/*
 * Turns the process arguments into a running proxy session. ArgumentReader collects raw options,
 * check_rules turns them into CliOptions, and hand_off passes these to the engine through
 * EngineCalls, settings first and the start call last. A failure at any stage travels back as a
 * CliExit, which cli_main writes to standard error before returning its code. On success the
 * readiness line goes to standard output and the main thread sleeps on.
 */
#include "engine/cli.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/settings.h"
#include "core/text.h"
#include "engine/c_api.h"
#include "engine/c_text.h"
#include "engine/session.h"
#include "runtime/io_error.h"

namespace zelpor::engine {
namespace {

using rt::err;

// A fmt template whose single {} is the program name. A literal brace added to this text must be
// doubled, or formatting fails at run time.
constexpr std::string_view kUsageTemplate =
    "Usage:\n"
    "  {} start --mode <mtproto|socks5> [options]\n"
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

// Shared by two checks: a value that is no number gets this message with the usage text, while a
// number out of range gets the message alone.
constexpr std::string_view kStandbyMessage = "--standby must be a number from 1 through 16\n";
constexpr std::string_view kPortMessage = "--port must be a number from 1 through 65535\n";

// The options as they are being read; mode stays unset until --mode.
struct RawOptions {
  std::optional<ProxyProtocol> mode;
  std::string bind{kDefaultBind};
  // Left unset when not given, because the default depends on the mode and --mode may come later
  // on the line.
  std::optional<uint16_t> port;
  std::optional<std::string> secret;
  std::optional<std::string> worker;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> cache_dir;
  int32_t standby = kDefaultStandby;
  bool tls = false;
  bool nodelay = false;
  bool verbose = false;
};

// Walks the arguments once with a single cursor, next_, which both the option loop and take_value
// advance. It holds only a view, so the argument strings must outlive the reader and the views it
// returns.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::span<const std::string> args) : args_(args) {}
  std::string_view program() const {
    return args_.empty() ? kDefaultProgramName : std::string_view(args_[0]);
  }
  // The message comes first and the usage text after it; without a message the result is plain
  // help.
  CliExit usage_exit(std::string_view message = {}) const {
    return CliExit{kExitBadArguments, std::string(message) + usage_text(program())};
  }
  CliExit plain_exit(std::string_view message) const {
    return CliExit{kExitBadArguments, std::string(message)};
  }

  rt::Result<RawOptions, CliExit> read();

 private:
  rt::Status<CliExit> read_option(std::string_view option, RawOptions& out);
  rt::Result<std::string_view, CliExit> take_value(std::string_view option);

  std::span<const std::string> args_;
  size_t next_ = 1;
};

// A signed 32-bit decimal number with an optional "+" or "-".
std::optional<int32_t> parse_i32(std::string_view text) {
  // The minus sign is stripped here and the digits are parsed as a magnitude. A plus is then
  // refused, so "-+5" is no number while "+5" is 5.
  const bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  // The negative side reaches one further: 2147483648 is accepted after a minus and refused
  // without one.
  const uint64_t limit = negative ? uint64_t{1} << 31 : uint64_t{INT32_MAX};
  const auto magnitude =
      core::parse_decimal(text, limit, negative ? core::PlusSign::Refused : core::PlusSign::Allowed);
  if (!magnitude) return std::nullopt;
  // Negated in 64 bits, because 2147483648 does not fit an int32_t until it has become
  // -2147483648.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                       : static_cast<int64_t>(*magnitude));
}

rt::Result<std::string_view, CliExit> ArgumentReader::take_value(std::string_view option) {
  if (next_ >= args_.size()) return err(usage_exit(fmt::format("Missing value for {}\n", option)));
  // The next argument is taken whatever it looks like, so "--password --tls" sets the password to
  // "--tls" and leaves TLS off.
  return std::string_view(args_[next_++]);
}

// Handles one option and, where it needs one, its value. A repeated option overwrites the earlier
// one, so the last wins. Only checks that concern a single value's form are made here; those on
// ranges and combinations wait for check_rules.
rt::Status<CliExit> ArgumentReader::read_option(std::string_view option, RawOptions& out) {
  if (option == "--tls") {
    out.tls = true;
  } else if (option == "--nodelay") {
    out.nodelay = true;
  } else if (option == "--verbose") {
    out.verbose = true;
  } else if (option == "-h" || option == "--help") {
    return err(usage_exit());
  } else if (option == "--mode" || option == "--bind" || option == "--port" || option == "--secret" ||
             option == "--worker" || option == "--username" || option == "--password" ||
             option == "--cache-dir" || option == "--standby") {
    // The view points into the argument list, so the branches below copy it into strings that
    // RawOptions owns.
    auto value = take_value(option);
    if (!value) return err(std::move(value).error());
    const std::string_view v = *value;
    if (option == "--mode") {
      if (v == "mtproto") {
        out.mode = ProxyProtocol::MTProto;
      } else if (v == "socks5") {
        out.mode = ProxyProtocol::Socks5;
      } else {
        return err(usage_exit("--mode must be mtproto or socks5\n"));
      }
    } else if (option == "--port") {
      auto port = core::parse_port(v, core::PlusSign::Allowed);
      // The parser's result can be 0, which is refused here because the permitted range starts at
      // 1.
      if (!port || *port == 0) return err(usage_exit(kPortMessage));
      out.port = *port;
    } else if (option == "--standby") {
      auto standby = parse_i32(v);
      if (!standby) return err(usage_exit(kStandbyMessage));
      // Stored without a range check. With "--standby 99 --bogus" the unknown option is therefore
      // reported, not the 99.
      out.standby = *standby;
    } else if (option == "--bind") {
      out.bind = std::string(v);
    } else if (option == "--secret") {
      out.secret = std::string(v);
    } else if (option == "--worker") {
      out.worker = std::string(v);
    } else if (option == "--username") {
      out.username = std::string(v);
    } else if (option == "--password") {
      out.password = std::string(v);
    } else {
      // Reached by --cache-dir alone, the one name in the list above without its own branch. A new
      // option with a value needs both an entry in that list and a branch before this one.
      out.cache_dir = std::string(v);
    }
  } else {
    return err(usage_exit(fmt::format("Unknown option: {}\n", option)));
  }
  return rt::ok_status;
}

rt::Result<RawOptions, CliExit> ArgumentReader::read() {
  if (args_.size() < 2) return err(usage_exit());
  const std::string_view command = args_[1];
  if (command == "-h" || command == "--help") return err(usage_exit());
  if (command != "start") return err(usage_exit(fmt::format("Unknown command: {}\n", command)));
  // Skips the program name and the command.
  next_ = 2;
  RawOptions options;
  while (next_ < args_.size()) {
    const std::string_view option = args_[next_++];
    auto status = read_option(option, options);
    // Reading stops at the first failure. Help counts as one, so "start --help --bogus" shows the
    // usage and the unknown option is not looked at.
    if (!status) return err(std::move(status).error());
  }
  return options;
}

// The two refusals are kept apart because check_rules answers them differently: a text that is no
// address gets the usage, a real but outside address gets a short explanation.
enum class BindAddress { NotAnAddress, NotLoopback, Loopback };

// IPv4: first octet 127. IPv6: exactly ::1 (the IPv4-mapped forms are not).
BindAddress classify_bind_address(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? BindAddress::Loopback : BindAddress::NotLoopback;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) ? BindAddress::Loopback : BindAddress::NotLoopback;
  }
  return BindAddress::NotAnAddress;
}

// The rules checked after the last argument, in their order.
rt::Result<CliOptions, CliExit> check_rules(const ArgumentReader& reader, RawOptions raw) {
  // Must stay ahead of the code that reads *raw.mode below.
  if (!raw.mode) return err(reader.usage_exit("--mode is required\n"));
  // A text with a NUL byte is no address; it is refused at the hand-off
  // only when it passes here, which it cannot.
  const auto bind_kind =
      raw.bind.find('\0') == std::string::npos ? classify_bind_address(raw.bind) : BindAddress::NotAnAddress;
  if (bind_kind == BindAddress::NotAnAddress) return err(reader.usage_exit("--bind must be an IP address\n"));
  if (bind_kind == BindAddress::NotLoopback)
    return err(reader.plain_exit("For safety, binding is restricted to 127.0.0.1 or ::1.\n"));
  if (raw.standby < kMinStandby || raw.standby > kMaxStandby) return err(reader.plain_exit(kStandbyMessage));
  // The two differ exactly when one was given without the other. Past this check a username
  // implies a password, which the next block relies on when it reads both.
  if (raw.username.has_value() != raw.password.has_value())
    return err(reader.plain_exit("--username and --password must be specified together.\n"));
  if (raw.username) {
    // The length is counted in bytes, not characters, as SOCKS5 stores each credential's length in
    // a single byte.
    auto bad = [](const std::string& s) { return s.empty() || s.size() > kMaxCredentialBytes; };
    if (bad(*raw.username) || bad(*raw.password))
      return err(reader.plain_exit("SOCKS5 credentials must be non-empty and at most 255 bytes each.\n"));
  }
  // Leaving --worker out is fine, but giving it an empty value is refused here.
  if (raw.worker && !is_worker_hostname(*raw.worker))
    return err(reader.plain_exit("--worker must contain a hostname only, without a URL scheme or path.\n"));

  CliOptions options;
  options.mode = *raw.mode;
  // In SOCKS5 mode a given --secret is neither checked nor kept, and options.secret stays empty.
  if (options.mode == ProxyProtocol::MTProto) {
    if (!raw.secret) return err(reader.usage_exit("--secret is required for MTProto mode\n"));
    auto secret = normalize_mtproto_secret(*raw.secret);
    if (!secret)
      return err(reader.plain_exit(
          "--secret must be 32 hexadecimal characters, optionally prefixed by dd or ee.\n"));
    options.secret = std::move(*secret);
  }
  options.bind = std::move(raw.bind);
  // A given port wins in both modes. Without one, "--mode socks5" ends up on 10808 and "--mode
  // mtproto" on 1443.
  options.port =
      raw.port.value_or(options.mode == ProxyProtocol::MTProto ? kDefaultMtprotoPort : kDefaultSocks5Port);
  options.worker = std::move(raw.worker);
  options.username = std::move(raw.username);
  options.password = std::move(raw.password);
  options.cache_dir = std::move(raw.cache_dir);
  options.standby = raw.standby;
  options.tls = raw.tls;
  options.nodelay = raw.nodelay;
  options.verbose = raw.verbose;
  return options;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

CliExit nul_exit(std::string_view label) {
  return CliExit{kExitBadArguments, fmt::format("{} cannot contain a NUL byte.\n", label)};
}

rt::Status<CliExit> create_cache_directory(const std::string& path) {
  // The operating system reads the path as a C string and would stop at the NUL, creating a
  // different directory. This counts as a bad argument, while a failed creation below counts as a
  // failed start.
  if (has_nul(path)) return err(nul_exit("Cache directory"));
  std::error_code ec;
  // A directory that already exists is no error, so repeated starts with the same path succeed.
  std::filesystem::create_directories(path, ec);
  if (ec) {
    // In these two categories the value is an operating system error number, which IoError can
    // take as such. For other categories the number has no such meaning, so only the text is kept.
    const auto error = ec.category() == std::system_category() || ec.category() == std::generic_category()
                           ? rt::IoError::from_os(ec.value())
                           : rt::IoError::with_text(rt::IoErrorKind::Other, ec.message());
    return err(CliExit{kExitStartFailed,
                       fmt::format("Could not create engine cache directory: {}\n", error.to_string())});
  }
  return rt::ok_status;
}

// The texts passed on as C strings, checked in their fixed order.
struct HandOffTexts {
  std::string worker;
  std::string bind;
  std::string secret;
  std::string username;
  std::string password;
};

// Copies each text and refuses it if it holds a NUL, since c_str() would pass on just the part
// before it. The order of the checks decides which text is named when several are bad.
rt::Result<HandOffTexts, CliExit> texts_for_engine(const CliOptions& options) {
  HandOffTexts texts;
  // A missing worker becomes the empty text, which is still sent to the engine.
  texts.worker = options.worker.value_or("");
  if (has_nul(texts.worker)) return err(nul_exit("Worker hostname"));
  texts.bind = options.bind;
  if (has_nul(texts.bind)) return err(nul_exit("Bind address"));
  // Outside MTProto mode the secret is sent to the check as an empty text.
  texts.secret = options.mode == ProxyProtocol::MTProto ? options.secret : std::string();
  if (has_nul(texts.secret)) return err(nul_exit("MTProto secret"));
  // Does not depend on the mode: credentials given with MTProto are checked and passed on as well.
  if (options.username && options.password) {
    texts.username = *options.username;
    if (has_nul(texts.username)) return err(nul_exit("SOCKS5 username"));
    texts.password = *options.password;
    if (has_nul(texts.password)) return err(nul_exit("SOCKS5 password"));
  }
  return texts;
}

// Sends the settings common to both modes, to be called before start_session. Options the user
// left out are sent too, as empty texts or zeros, so the engine receives an explicit value for
// each setting here.
void apply_settings(const CliOptions& options, const HandOffTexts& texts, EngineCalls& engine) {
  engine.set_worker_host(1, texts.worker.c_str());
  engine.set_socks5_credentials(texts.username.c_str(), texts.password.c_str());
  engine.set_transport_tls(options.tls ? 1 : 0);
  engine.set_tls_record_padding(1);
  engine.set_client_hello_split(1);
  engine.set_tcp_nodelay(options.nodelay ? 1 : 0);
  engine.set_pool_size(8);
  engine.set_mtproto_standby_per_active_slot(options.standby);
  engine.set_socks5_optimistic(1);
  engine.set_route_intent(0);
}

int start_session(const CliOptions& options, const HandOffTexts& texts, EngineCalls& engine) {
  const int verbose = options.verbose ? 1 : 0;
  if (options.mode == ProxyProtocol::Socks5) {
    // Set just before the start call and in SOCKS5 mode only. The choice follows whether --worker
    // was given.
    engine.set_socks5_uplink_mode(static_cast<int>(options.worker ? core::Socks5UplinkMode::Worker
                                                                  : core::Socks5UplinkMode::AnycastCdn));
    return engine.start_socks5_proxy(texts.bind.c_str(), options.port, verbose);
  }
  return engine.start_proxy(texts.bind.c_str(), options.port, "", texts.secret.c_str(), verbose);
}

// Forwards each call to the exported C function and keeps no state of its own. Results of setters
// that return one are dropped, as the interface declares those calls void.
class CInterfaceCalls final : public EngineCalls {
 public:
  void set_cache_dir(const char* path) override { SetCacheDir(path); }
  void set_worker_host(int enabled, const char* host) override { SetWorkerHost(enabled, host); }
  void set_socks5_credentials(const char* u, const char* p) override { SetSocks5Credentials(u, p); }
  void set_transport_tls(int enabled) override { SetTransportTls(enabled); }
  void set_tls_record_padding(int enabled) override { SetTlsRecordPadding(enabled); }
  void set_client_hello_split(int enabled) override { SetClientHelloSplit(enabled); }
  void set_tcp_nodelay(int enabled) override { SetTcpNoDelay(enabled); }
  void set_pool_size(int size) override { (void)SetPoolSize(size); }
  void set_mtproto_standby_per_active_slot(int count) override {
    (void)SetMtprotoStandbyPerActiveSlot(count);
  }
  void set_socks5_optimistic(int enabled) override { SetSocks5Optimistic(enabled); }
  void set_route_intent(int mode) override { SetRouteIntent(mode); }
  void set_socks5_uplink_mode(int mode) override { SetSocks5UplinkMode(mode); }
  int start_proxy(const char* bind, uint16_t port, const char* unused, const char* secret,
                  int verbose) override {
    return StartProxy(bind, port, unused, secret, verbose);
  }
  int start_socks5_proxy(const char* bind, uint16_t port, int verbose) override {
    return StartSocks5Proxy(bind, port, verbose);
  }
  std::optional<std::string> last_error() override {
    char* text = GetLastError();
    if (text == nullptr) return std::nullopt;
    // The text must be copied before it is released on the next line; the caller then owns an
    // ordinary string.
    std::string copy = core::decode_utf8_lossy(text);
    FreeEngineString(text);
    return copy;
  }
};

// Standard error and standard output get each text in one piece.
void write_all(int fd, std::string_view text) {
  // A write may take only part of the text. If 600 of 1000 bytes go out, the next round sends the
  // remaining 400.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    // A signal that interrupts the call before any byte is written is no failure, so the same
    // piece is tried again. Any other error ends the loop and drops the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Blocks the calling thread for good, waking once an hour just to sleep again.
[[noreturn]] void serve_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace

std::string usage_text(std::string_view program) {
  return fmt::format(fmt::runtime(kUsageTemplate), program);
}

rt::Result<CliOptions, CliExit> read_command_line(std::span<const std::string> args) {
  ArgumentReader reader(args);
  auto raw = reader.read();
  if (!raw) return err(std::move(raw).error());
  // Runs only after all arguments were read without error, so an unknown option is reported before
  // a missing --mode.
  return check_rules(reader, std::move(raw).value());
}

std::optional<std::string> normalize_mtproto_secret(std::string_view secret) {
  // Lower-casing comes first so that "0X", "DD" and "EE" match the prefixes below. Bytes that are
  // not valid UTF-8 become replacement characters, which the digit check then refuses.
  std::string text = core::ascii_lower(core::trim_white_space(core::decode_utf8_lossy(secret)));
  if (text.starts_with("0x")) text.erase(0, 2);
  // 34 is the two prefix characters plus 32 digits. "0xDD" with 32 digits loses both prefixes,
  // while a bare 32-digit secret that happens to start with "dd" keeps all its digits.
  if ((text.starts_with("dd") || text.starts_with("ee")) && text.size() >= 34) text.erase(0, 2);
  if (text.size() != 32 || !core::is_hex_text(text)) return std::nullopt;
  return text;
}

bool is_worker_hostname(std::string_view worker) {
  // Decoded first because the check works on code points of valid UTF-8.
  return !worker.empty() && !is_refused_worker_host(core::decode_utf8_lossy(worker));
}

std::string readiness_line(const CliOptions& options) {
  // The port is the effective one, with the default filled in. The uplink depends on whether a
  // worker was given, in either mode.
  return fmt::format("@@ZELPOR_READY protocol={} bind={} port={} uplink={}\n",
                     options.mode == ProxyProtocol::MTProto ? "MTProto" : "SOCKS5", options.bind,
                     options.port, options.worker ? "Cloudflare Worker" : "Vorandel Anycast CDN");
}

EngineCalls& embedding_interface_calls() {
  // Built on the first call and kept until the program exits, so the reference stays valid for
  // callers.
  static CInterfaceCalls calls;
  return calls;
}

std::string last_error_suffix(EngineCalls& engine) {
  const auto text = engine.last_error();
  if (!text) return {};
  // A view into *text, which lives until the return. A text of " busy\n" gives ": busy", and one
  // of white space alone adds nothing to the message.
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return {};
  return fmt::format(": {}", trimmed);
}

rt::Result<std::string, CliExit> hand_off(const CliOptions& options, EngineCalls& engine) {
  // The cache directory comes before the checks on the other texts, so it may already exist and be
  // set when one of those is refused. None of the other settings has reached the engine at that
  // point.
  if (options.cache_dir) {
    auto created = create_cache_directory(*options.cache_dir);
    if (!created) return err(std::move(created).error());
    engine.set_cache_dir(options.cache_dir->c_str());
  }
  auto texts = texts_for_engine(options);
  if (!texts) return err(std::move(texts).error());
  apply_settings(options, *texts, engine);
  const int code = start_session(options, *texts, engine);
  // Zero means the session started. Otherwise the engine's last error is fetched right after the
  // failed start and appended to the code.
  if (code != 0) {
    return err(CliExit{kExitStartFailed, fmt::format("Could not start local proxy (code {}){}\n", code,
                                                     last_error_suffix(engine))});
  }
  return readiness_line(options);
}

int cli_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto options = read_command_line(args);
  if (!options) {
    write_all(STDERR_FILENO, options.error().message);
    return options.error().code;
  }
  auto started = hand_off(*options, embedding_interface_calls());
  if (!started) {
    write_all(STDERR_FILENO, started.error().message);
    return started.error().code;
  }
  // Written only after the start call reported success, so a reader of standard output can take
  // the line as the sign that the proxy has started.
  write_all(STDOUT_FILENO, *started);
  // Does not return, so no exit code follows on the success path.
  serve_forever();
}

}  // namespace zelpor::engine
