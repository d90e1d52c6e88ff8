// The engine's HTTP(S) GET clients: the domain-list download (8 s for the
// whole request, redirects followed, HTTPS only) and the prober's URL probe
// (2.5 s, no redirects, HTTPS or plain HTTP, status line and headers only,
// whatever length the body has). Both verify HTTPS servers against the
// system's public roots and read a response head of up to 64 KiB.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "runtime/result.h"

namespace zelpor::cf {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientConfig {
  // Bound on the whole request: connection, TLS, redirects, body.
  std::optional<std::chrono::milliseconds> timeout;
  bool follow_redirects = true;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;  // names lower case
  std::string body;
};

struct HttpError {
  enum class Stage { Request, Body };
  Stage stage = Stage::Request;  // Body: the status line arrived, the body did not
  std::string text;
};

struct HttpUrl {
  bool tls = true;  // https, else plain http
  std::string host;
  unsigned short port = 443;
  std::string target;  // path and query, "/" at least
};
// "https://host[:port][/path]"; nullopt for anything else.
std::optional<HttpUrl> parse_https_url(std::string_view url);
// The same, or "http://host[:port][/path]" (port 80 by default).
std::optional<HttpUrl> parse_http_url(std::string_view url);

inline constexpr int kMaxRedirects = 10;
// The longest response head (status line, fields, the empty line) either
// client reads; a longer one fails the request.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

class HttpClient {
 public:
  HttpClient(HttpClientConfig config, std::shared_ptr<boost::asio::ssl::context> tls);

  // An https URL, redirects followed as configured, the whole body read.
  boost::asio::awaitable<rt::Result<HttpResponse, HttpError>> get(std::string url, HttpHeaders headers) const;
  // One GET of an https or http URL: the status code as soon as the status
  // line and headers arrived (the body is not read, no redirect followed),
  // within the client's time-out.
  boost::asio::awaitable<rt::Result<unsigned, HttpError>> get_status(std::string url,
                                                                     HttpHeaders headers) const;
  const HttpClientConfig& config() const noexcept { return config_; }

 private:
  HttpClientConfig config_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

inline constexpr std::chrono::milliseconds kListClientTimeout{8000};
inline constexpr std::chrono::milliseconds kProbeClientTimeout{2500};

// Built on first use, shared afterwards. When the verified TLS set-up
// cannot be built, a client over a plain verifying context with the same
// time-out and redirect rule takes its place.
const HttpClient& list_http_client();
const HttpClient& probe_http_client();

}  // namespace zelpor::cf
