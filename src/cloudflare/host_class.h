// Whether a host is served by Cloudflare from the engine's point of view:
// Cloudflare's own service domains, the user's Worker host, or one of the
// active Cloudflare proxy domains.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zelpor::cf {

// Cloudflare's main domain and its Workers and Pages developer domains
// count by themselves and with any subdomain; the WARP client, quick-tunnel
// and Access domains only with a subdomain in front.
inline constexpr std::string_view kCloudflareMainDomain = "cloudflare.com";
inline constexpr std::string_view kCloudflareWorkersDomain = "workers.dev";
inline constexpr std::string_view kCloudflarePagesDomain = "pages.dev";
inline constexpr std::string_view kCloudflareClientDomain = "cloudflareclient.com";
inline constexpr std::string_view kCloudflareTunnelDomain = "trycloudflare.com";
inline constexpr std::string_view kCloudflareAccessDomain = "cloudflareaccess.com";

// Reads the Worker host and the active domain list under the Cloudflare
// proxy state's read lock.
bool is_cloudflare_host(std::string_view host);

// True when some entry of the list, normalised, equals the key.
bool host_in_list(std::span<const std::string> domains, std::string_view key);

// The text with every letter lower-cased by Unicode's case mapping (invalid
// UTF-8 bytes are kept as they are).
std::string unicode_lower(std::string_view text);

}  // namespace zelpor::cf
