// The first ClientHello written in two TCP segments, cut inside the server
// name, so that a middlebox reading only the first segment never sees the
// whole name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelpor::ws {

// Public suffixes of Cloudflare Workers and Pages hosts.
inline constexpr std::string_view kWorkersDomainSuffix = "workers.dev";
inline constexpr std::string_view kPagesDomainSuffix = "pages.dev";

// The offset at which to cut a buffer that starts with a TLS ClientHello
// record, or none when it holds no usable server_name.
std::optional<size_t> client_hello_sni_split_point(std::span<const uint8_t> bytes);

// Whether a dial to this host splits (switch on and a Workers or Pages
// suffix anywhere in the host).
bool client_hello_split_applies(std::string_view host, bool split_enabled);

}  // namespace zelpor::ws
