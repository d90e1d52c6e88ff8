// All Boost.Beast code of the engine lives in this translation unit.
// GCC 12 reports a false maybe-uninitialized in Beast's parser (a
// boost::optional it reads only when set) once sanitizers are on. Clang
// has no such warning (the fuzz tree builds with it).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/src.hpp>

#include "cloudflare/http_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>

#include <fmt/format.h>

#include "core/domain_key.h"
#include "core/log.h"
#include "core/text.h"
#include "runtime/io_error.h"
#include "ws/tls_profiles.h"

namespace zelpor::cf {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// With this token an operation returns its error code as the first tuple element, so each step
// below tests a code instead of catching an exception.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Outcome = rt::Result<HttpResponse, HttpError>;

HttpError request_error(std::string text) { return {HttpError::Stage::Request, std::move(text)}; }

std::string error_text(const boost::system::error_code& ec) {
  return rt::IoError::from_error_code(ec).to_string();
}

// The statuses that `get_following` acts on. Other 3xx answers, such as 304, go back to the caller
// as they are.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads: an absolute https URL, or a path on the same
// host and port.
std::optional<HttpUrl> redirect_target(const HttpUrl& from, std::string_view location) {
  location = core::trim_white_space(location);
  if (location.starts_with("/") && !location.starts_with("//"))
    return HttpUrl{from.tls, from.host, from.port, std::string(location)};
  return parse_https_url(location);
}

// The Host field (RFC 7230, 5.4): an IPv6 literal in brackets, the port
// only when it is not the scheme's own.
std::string host_field(const HttpUrl& url) {
  // Parsing removed the brackets of an IPv6 literal, so they are put back here: "::1" with TLS on
  // port 8443 gives "[::1]:8443", and on port 443 just "[::1]".
  const unsigned short default_port = url.tls ? 443 : 80;
  std::string field = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  if (url.port != default_port) field.append(":").append(std::to_string(url.port));
  return field;
}

// The connected stream of one request: TCP, with TLS for an https URL.
template <class Stream>
asio::awaitable<rt::Status<HttpError>> connect_stream(Stream& stream, const HttpUrl& url) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), kNoThrow);
  if (resolve_ec) co_return rt::err(request_error(error_text(resolve_ec)));
  // The lowest layer is the TCP stream for plain and TLS streams alike, which lets one template
  // serve both. The TLS handshake is left to `get_once`.
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kNoThrow);
  if (connect_ec) co_return rt::err(request_error(error_text(connect_ec)));
  co_return rt::ok_status;
}

using ResponseParser = http::response_parser<http::string_body>;

// The status line and the fields up to the empty line, at most
// kMaxResponseHead bytes of them all. The parser's own limit counts only
// the bytes it has not yet taken from the buffer; the bytes it took, which
// each read reports, are added up here.
template <class Stream>
asio::awaitable<boost::system::error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                                     ResponseParser& parser) {
  parser.header_limit(static_cast<std::uint32_t>(kMaxResponseHead));
  std::size_t head_bytes = 0;
  while (!parser.is_header_done()) {
    auto [ec, parsed] = co_await http::async_read_some(stream, buffer, parser, kNoThrow);
    if (ec) co_return ec;
    head_bytes += parsed;
    // Tested after each step, the final one included, so a head that is complete but too long is
    // refused as well. A head of exactly the limit passes.
    if (head_bytes > kMaxResponseHead) co_return http::error::header_limit;
  }
  co_return boost::system::error_code{};
}

// The request, then the status line and headers; the body too when the
// response is read whole. `headers_seen` turns true once the head arrived,
// so that a time-out afterwards counts as a body failure.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, const HttpUrl& url, const HttpHeaders& headers,
                                  bool read_body, bool& headers_seen) {
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  // `set` replaces a field of the same name, so a Host among the caller's headers would win over
  // this one.
  request.set(http::field::host, host_field(url));
  for (const auto& [name, value] : headers) request.set(name, value);
  auto [write_ec, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_ec) co_return rt::err(request_error(error_text(write_ec)));

  beast::flat_buffer buffer;
  ResponseParser parser;
  // A body that is not going to be read has no size to keep to: a large
  // length must not fail the head.
  if (!read_body) parser.body_limit(boost::none);
  const boost::system::error_code head_ec = co_await read_head(stream, buffer, parser);
  if (head_ec == http::error::header_limit) {
    core::log_debug("HTTP answer from {}: head longer than {} bytes, not read",
                    core::escape_log_text(url.host), kMaxResponseHead);
    co_return rt::err(request_error(fmt::format("response head longer than {} bytes", kMaxResponseHead)));
  }
  if (head_ec) co_return rt::err(request_error(error_text(head_ec)));
  // Must be set before the body is read: `within_timeout` looks at it after this coroutine has
  // been cancelled.
  headers_seen = true;

  HttpResponse response;
  response.status = parser.get().result_int();
  // Names are stored in lower case so that `get_following` can find "location" by plain
  // comparison. A repeated field stays as separate pairs in the order received.
  for (const auto& field : parser.get())
    response.headers.emplace_back(core::ascii_lower(field.name_string()), std::string(field.value()));
  // Leaves the body unread; the connection ends with the stream in `get_once`.
  if (!read_body) co_return response;
  // Goes on with the same buffer and parser, because the reads for the head may already have taken
  // in the start of the body. Beast's default body limit applies: a larger announced length has
  // already failed the head, while a chunked body that grows past it fails here.
  auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (body_ec) co_return rt::err(HttpError{HttpError::Stage::Body, error_text(body_ec)});
  response.body = std::move(parser.get().body());
  // The body is complete, so the TCP socket is closed directly, with no TLS closing exchange to
  // wait for.
  beast::get_lowest_layer(stream).socket().close();
  co_return response;
}

// One GET without redirects.
asio::awaitable<Outcome> get_once(const HttpUrl& url, const HttpHeaders& headers,
                                  const std::shared_ptr<asio::ssl::context>& tls, bool read_body,
                                  bool& headers_seen) {
  // The stream is local to this coroutine in both branches, so each request, and each redirect
  // hop, opens its own connection and drops it on return.
  auto executor = co_await asio::this_coro::executor;
  if (!url.tls) {
    beast::tcp_stream stream(executor);
    if (auto connected = co_await connect_stream(stream, url); !connected.ok())
      co_return rt::err(std::move(connected).error());
    co_return co_await exchange(stream, url, headers, read_body, headers_seen);
  }
  beast::ssl_stream<beast::tcp_stream> stream(executor, *tls);
  ws::TlsClientSetup setup(tls, url.host, ws::tls_server_name_for(url.host));
  // Works on the SSL handle before anything is dialled: the settings must be there when the
  // handshake starts, and a failure costs no connection. `setup` stays in scope until the exchange
  // is over.
  if (!setup.prepare(stream.native_handle()))
    co_return rt::err(request_error("TLS set-up failed for " + url.host));
  if (auto connected = co_await connect_stream(stream, url); !connected.ok())
    co_return rt::err(std::move(connected).error());
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  if (handshake_ec) co_return rt::err(request_error(error_text(handshake_ec)));
  co_return co_await exchange(stream, url, headers, read_body, headers_seen);
}

asio::awaitable<Outcome> get_following(HttpUrl url, const HttpHeaders& headers,
                                       const std::shared_ptr<asio::ssl::context>& tls, bool follow,
                                       bool& headers_seen) {
  // Hop 0 is the original request, so a limit of 3 would allow four requests. The answer at the
  // limit is returned even if it redirects again, and the caller sees its 3xx status as a normal
  // result.
  for (int hop = 0;; ++hop) {
    // Reset for each hop; otherwise a time-out while waiting for the second server's head would be
    // reported as a body failure.
    headers_seen = false;
    Outcome outcome = co_await get_once(url, headers, tls, /*read_body=*/true, headers_seen);
    if (!outcome.ok() || !follow || !is_redirect(outcome->status) || hop == kMaxRedirects) co_return outcome;
    std::optional<HttpUrl> next;
    // With several Location fields the last one decides, even when it is unusable. Without a
    // usable target the redirect answer itself is returned.
    for (const auto& [name, value] : outcome->headers)
      if (name == "location") next = redirect_target(url, value);
    if (!next) co_return outcome;
    url = std::move(*next);
  }
}

// The request bounded by the client's time-out, when it has one.
asio::awaitable<Outcome> within_timeout(asio::awaitable<Outcome> request,
                                        std::optional<std::chrono::milliseconds> timeout,
                                        const bool& headers_seen) {
  if (!timeout) co_return co_await std::move(request);
  // One timer covers the whole request: resolving, connecting, the handshake, the body and, for
  // `get`, every redirect hop together.
  asio::steady_timer deadline(co_await asio::this_coro::executor, *timeout);
  // The operator cancels the loser and waits for it to finish, so the request no longer runs when
  // `headers_seen` is read below. A failed request also ends the race, because its error is a
  // value and not an exception. Index 0 is the request, index 1 the timer.
  auto raced = co_await (std::move(request) || deadline.async_wait(kNoThrow));
  if (raced.index() == 0) co_return std::get<0>(std::move(raced));
  const std::string text = rt::IoError::timed_out().to_string();
  co_return rt::err(HttpError{headers_seen ? HttpError::Stage::Body : HttpError::Stage::Request, text});
}

std::shared_ptr<asio::ssl::context> verified_tls_context() {
  OPENSSL_init_ssl(0, nullptr);
  return ws::relay_path_tls_config();
}

// A plain verifying client context: the system's roots, peer verification.
std::shared_ptr<asio::ssl::context> fallback_tls_context() {
  // The error codes are dropped on purpose of returning a context in any case: if the system's
  // roots cannot be loaded, peer verification is still requested, and handshakes fail for lack of
  // a trusted root.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  return context;
}

HttpClient build_client(HttpClientConfig config) {
  auto tls = verified_tls_context();
  // The plain context is used only when the relay configuration yields none, so `tls_` is not null
  // when `get_once` dereferences it.
  if (!tls) tls = fallback_tls_context();
  return HttpClient(config, std::move(tls));
}

}  // namespace

std::optional<HttpUrl> parse_https_url(std::string_view url) {
  std::optional<HttpUrl> parsed = parse_http_url(url);
  if (parsed && !parsed->tls) return std::nullopt;
  return parsed;
}

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  const auto has_scheme = [&](std::string_view scheme) {
    return url.size() >= scheme.size() && core::ascii_lower(url.substr(0, scheme.size())) == scheme;
  };
  HttpUrl parsed;
  if (has_scheme(kHttps)) {
    url.remove_prefix(kHttps.size());
  } else if (has_scheme(kHttp)) {
    url.remove_prefix(kHttp.size());
    parsed.tls = false;
    parsed.port = 80;
  } else {
    return std::nullopt;
  }
  // A query may follow the authority with no path between them, so either character ends it.
  const size_t slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  parsed.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (parsed.target.front() == '?') parsed.target.insert(0, "/");
  // User information before the host is not supported, and such a URL is refused as a whole.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:8443" the host is "::1" and ":8443" is left over. Only a port may follow the
    // bracket, so "[::1]x" is refused.
    host = authority.substr(1, close - 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && !authority.starts_with(":")) return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    // Keeps the colon, so that both branches leave either nothing or ":port" for the shared port
    // step below.
    authority = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (authority.starts_with(":")) {
    const std::string_view digits = authority.substr(1);
    const auto port = core::parse_port(digits);
    if (!port || *port == 0) return std::nullopt;
    parsed.port = *port;
  }
  if (host.empty()) return std::nullopt;
  // A space or line break would cut the request line or the Host field short. The cast makes bytes
  // from 0x80 up compare as large values, so they pass.
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  for (char c : parsed.target)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  parsed.host = std::string(host);
  return parsed;
}

HttpClient::HttpClient(HttpClientConfig config, std::shared_ptr<asio::ssl::context> tls)
    : config_(config), tls_(std::move(tls)) {}

// The URL and headers are taken by value, so the coroutine owns them even if the caller passed
// temporaries.
asio::awaitable<Outcome> HttpClient::get(std::string url, HttpHeaders headers) const {
  const std::optional<HttpUrl> parsed = parse_https_url(url);
  if (!parsed) co_return rt::err(request_error("unsupported URL: " + url));
  bool headers_seen = false;
  // Nothing runs yet: the coroutine starts when it is awaited. It borrows `headers` and
  // `headers_seen` from this frame, which stays alive until the await below is done.
  auto request = get_following(*parsed, headers, tls_, config_.follow_redirects, headers_seen);
  co_return co_await within_timeout(std::move(request), config_.timeout, headers_seen);
}

asio::awaitable<rt::Result<unsigned, HttpError>> HttpClient::get_status(std::string url,
                                                                        HttpHeaders headers) const {
  const std::optional<HttpUrl> parsed = parse_http_url(url);
  if (!parsed) co_return rt::err(request_error("unsupported URL: " + url));
  bool headers_seen = false;
  auto request = get_once(*parsed, headers, tls_, /*read_body=*/false, headers_seen);
  Outcome outcome = co_await within_timeout(std::move(request), config_.timeout, headers_seen);
  if (!outcome.ok()) co_return rt::err(std::move(outcome).error());
  co_return outcome->status;
}

const HttpClient& list_http_client() {
  // Built on first use and never destroyed, so a request still running while the process exits
  // keeps a valid client and TLS context.
  static const HttpClient* client =
      new HttpClient(build_client({kListClientTimeout, /*follow_redirects=*/true}));
  return *client;
}

const HttpClient& probe_http_client() {
  // Has the same lifetime as the list client but its own time-out, and `get` on it returns a
  // redirect answer unfollowed.
  static const HttpClient* client =
      new HttpClient(build_client({kProbeClientTimeout, /*follow_redirects=*/false}));
  return *client;
}

}  // namespace zelpor::cf
