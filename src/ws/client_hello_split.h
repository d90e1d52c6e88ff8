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

// The cut the TLS transport makes in what it writes: with the split on, the
// first write that starts a TLS handshake record is cut at the server-name
// split point, and the short count sends the TLS library back for the rest
// at once, so the record leaves in two writes (two TCP segments with
// no-delay on). Every later write passes whole.
class ClientHelloSplit {
 public:
  explicit ClientHelloSplit(bool enabled) noexcept : enabled_(enabled) {}

  // How much of this write may go now. Decides once, on the first write:
  // a short write by the socket keeps the remainder for the TLS library's
  // next call, which passes whole.
  size_t allowed_now(std::span<const uint8_t> bytes);

 private:
  bool enabled_;
  bool decided_ = false;
};

}  // namespace zelpor::ws
