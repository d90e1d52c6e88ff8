/*
 * Finds where to cut a ClientHello inside its server name and applies that cut to at most one
 * write. The parser walks the record's length fields up to the extensions and returns an absolute
 * buffer offset, or none as soon as a field does not fit. ClientHelloSplit turns that offset into
 * a short byte count and passes the whole write when there is none.
 */
#include "ws/client_hello_split.h"

#include "core/byte_order.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::ws {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;

}  // namespace

std::optional<size_t> client_hello_sni_split_point(std::span<const uint8_t> b) {
  if (b.size() < 9 || b[0] != kHandshakeRecord) return std::nullopt;
  if (b.size() < 44 || b[5] != kClientHello) return std::nullopt;
  // Offset 43 follows the 5-byte record header, the 4-byte handshake header, the 2-byte version
  // and the 32-byte random.
  const size_t session_id_len = b[43];
  if (b.size() < session_id_len + 46) return std::nullopt;
  const size_t cipher_len = core::load_be16(&b[44 + session_id_len]);
  // With a 32-byte session id and 32 bytes of cipher suites, p is 110. One compression method then
  // puts the extensions' total length at 112 and the first extension at 114.
  const size_t p = session_id_len + cipher_len + 46;  // compression-methods length byte
  if (p >= b.size()) return std::nullopt;
  const size_t e = p + 1 + b[p] + 2;  // first extension
  if (e >= b.size()) return std::nullopt;
  const size_t ext_total_at = p + b[p] + 1;
  // Capped at the buffer, so a hello that continues in a later write is still searched as far as
  // it goes.
  const size_t end = std::min(e + core::load_be16(&b[ext_total_at]), b.size());

  size_t at = e;
  while (at + 4 <= end) {
    const uint16_t type = core::load_be16(&b[at]);
    const size_t len = core::load_be16(&b[at + 2]);
    if (type == kServerNameExtension && at + 9 <= end && b[at + 6] == kHostNameType) {
      const size_t name_len = core::load_be16(&b[at + 7]);
      const size_t start = at + 9;
      if (name_len >= 5 && start + name_len <= end) {
        auto name = b.subspan(start, name_len);
        const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
        if (core::is_valid_utf8(text)) {
          // The cut falls after "work": for "a.workers.dev" the suffix is found at 2, so the first
          // part ends with "a.work". Other names, Pages hosts included, are cut at half their
          // length.
          auto found = text.find(kWorkersDomainSuffix);
          if (found != std::string_view::npos) return start + found + 4;
        }
        return start + name_len / 2;
      }
    }
    // Moves on by at least the 4 header bytes, so the loop ends even on zero-length extensions.
    at += 4 + len;
  }
  return std::nullopt;
}

size_t ClientHelloSplit::allowed_now(std::span<const uint8_t> bytes) {
  if (decided_) return bytes.size();
  // Set before the tests below, so a first write that is no handshake record uses up the only
  // chance to split.
  decided_ = true;
  if (!(enabled_ && bytes.size() > 8 && bytes[0] == kHandshakeRecord)) return bytes.size();
  const auto point = client_hello_sni_split_point(bytes);
  if (!point || *point >= bytes.size() || *point < 6) return bytes.size();
  core::log_debug("TLS ClientHello anti-DPI split applied: total_len={}, splits={}, delay={}", bytes.size(),
                  1, "0ns");
  return *point;
}

bool client_hello_split_applies(std::string_view host, bool split_enabled) {
  return split_enabled && (host.find(kWorkersDomainSuffix) != std::string_view::npos ||
                           host.find(kPagesDomainSuffix) != std::string_view::npos);
}

}  // namespace zelpor::ws
