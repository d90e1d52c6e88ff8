/*
 * Copies texts in and out across the C boundary and tests secrets and Worker hosts for the code
 * that accepts them.
 */
#include "engine/c_text.h"

#include <cstdlib>
#include <cstring>

#include "core/panic.h"
#include "core/text.h"

namespace zelpor::engine {

std::string text_argument(const char* text) {
  if (text == nullptr) return {};
  return core::decode_utf8_lossy(std::string_view(text));
}

char* hand_out_text(std::string_view text, std::string_view instead_of_nul) {
  // The whole text is replaced, not cut at the NUL, so a C caller does not get a silently
  // shortened result.
  if (text.find('\0') != std::string_view::npos) text = instead_of_nul;
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) core::panic("out of memory while handing out a text");
  // An empty view may have a null data pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

bool is_mtproto_secret(std::string_view text) { return text.size() == 32 && core::is_hex_text(text); }

namespace {

bool forbidden_in_worker_host(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '?' || core::is_unicode_whitespace(c);
}

}  // namespace

bool is_refused_worker_host(std::string_view host) {
  return core::any_code_point(host, forbidden_in_worker_host);
}

}  // namespace zelpor::engine
