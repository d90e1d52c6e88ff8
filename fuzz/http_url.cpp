// An embedder's URL for the URL probe (or a redirect's Location), read as
// an http or https URL. An accepted URL has a host with no white space or
// control character, a port, and a target that starts with "/" and holds
// neither; its authority is the host (in brackets when it came in them)
// and nothing else but ":" and the port; written again from its parts (an
// IPv6 host in brackets) it reads back as the same parts; and it is an
// https URL exactly when it reads as one with TLS.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloudflare/http_client.h"
#include "core/text.h"
#include "fuzz_check.h"

using namespace zelpor;

namespace {

bool is_request_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// Everything between the scheme and the first "/" or "?" of an accepted
// URL is its host's or its port's: nothing of it is dropped.
bool authority_is_host_and_port(std::string_view text, const cf::HttpUrl& url) {
  text.remove_prefix(url.tls ? std::string_view("https://").size() : std::string_view("http://").size());
  const std::string_view authority = text.substr(0, text.find_first_of("/?"));
  const std::string host = authority.starts_with('[') ? "[" + url.host + "]" : url.host;
  if (!authority.starts_with(host)) return false;
  const std::string_view rest = authority.substr(host.size());
  if (rest.empty()) return url.port == (url.tls ? 443 : 80);
  return rest.starts_with(':') && core::parse_port(rest.substr(1)) == url.port;
}

std::string written(const cf::HttpUrl& url) {
  const bool bracketed = url.host.find(':') != std::string::npos || url.host.starts_with('[');
  return std::string(url.tls ? "https://" : "http://") + (bracketed ? "[" + url.host + "]" : url.host) + ":" +
         std::to_string(url.port) + url.target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = cf::parse_http_url(text);
  const auto secure = cf::parse_https_url(text);
  fuzz::check(secure.has_value() == (url && url->tls), "an https URL is one that reads with TLS");
  if (!url) return 0;
  fuzz::check(!url->host.empty() && is_request_text(url->host) && url->port != 0 &&
                  url->target.starts_with('/') && is_request_text(url->target),
              "an accepted URL's parts can go into a request");
  fuzz::check(authority_is_host_and_port(text, *url), "an accepted URL's authority is its host and port");
  const auto again = cf::parse_http_url(written(*url));
  fuzz::check(again && again->tls == url->tls && again->host == url->host && again->port == url->port &&
                  again->target == url->target,
              "a URL written from its parts reads back as them");
  return 0;
}
