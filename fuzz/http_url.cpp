// An embedder's URL for the URL probe, read as an http or https URL. An
// accepted URL has a host with no white space or control character, a
// port, and a target that starts with "/" and holds neither; written again
// from its parts (an IPv6 host in brackets) it reads back as the same
// parts; and it is an https URL exactly when it reads as one with TLS.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloudflare/http_client.h"
#include "fuzz_check.h"

using namespace zelpor;

namespace {

bool is_request_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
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
  const auto again = cf::parse_http_url(written(*url));
  fuzz::check(again && again->tls == url->tls && again->host == url->host && again->port == url->port &&
                  again->target == url->target,
              "a URL written from its parts reads back as them");
  return 0;
}
