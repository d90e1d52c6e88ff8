#include "core/domain_key.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace zelpor::core {

namespace {

bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the Unicode space character that begins at `at`, 0 if none.
size_t unicode_space_at(std::string_view text, size_t at) noexcept {
  const auto c = static_cast<unsigned char>(text[at]);
  if (is_ascii_space(c)) return 1;
  const size_t left = text.size() - at;
  if (c == 0xC2 && left >= 2) {
    const auto d = static_cast<unsigned char>(text[at + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
    return 0;
  }
  if (left < 3) return 0;
  const auto d = static_cast<unsigned char>(text[at + 1]);
  const auto e = static_cast<unsigned char>(text[at + 2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF))
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the Unicode space character that ends just before `end`, 0 if none.
size_t unicode_space_before(std::string_view text, size_t end) noexcept {
  for (size_t width : {size_t{1}, size_t{2}, size_t{3}}) {
    if (end < width) break;
    if (unicode_space_at(text, end - width) == width) return width;
  }
  return 0;
}

constexpr size_t kMaxHostNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool is_kws_label_char(char c) noexcept { return (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t width = unicode_space_at(text.substr(0, end), begin);
    if (width == 0) break;
    begin += width;
  }
  while (end > begin) {
    const size_t width = unicode_space_before(text.substr(begin, end - begin), end - begin);
    if (width == 0) break;
    end -= width;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ip_literal(std::string_view text) noexcept {
  if (text.empty() || text.size() > 63) return false;
  std::array<char, 64> buffer{};
  std::memcpy(buffer.data(), text.data(), text.size());
  unsigned char scratch[16];
  return inet_pton(AF_INET, buffer.data(), scratch) == 1 ||
         inet_pton(AF_INET6, buffer.data(), scratch) == 1;
}

bool is_valid_host_name(std::string_view host) noexcept {
  if (host.empty() || host.size() > kMaxHostNameLength) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-';
    if (!allowed || ++label > kMaxLabelLength) return false;
  }
  return label != 0;
}

std::string_view strip_trailing_dots(std::string_view text) noexcept {
  while (text.ends_with('.')) text.remove_suffix(1);
  return text;
}

std::string normalize_domain(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  for (size_t scheme = rest.find("://"); scheme != std::string_view::npos;
       scheme = rest.find("://")) {
    rest = trim_white_space(rest.substr(scheme + 3));
  }
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (is_ip_literal(rest)) return {};

  if (rest.size() >= 3 && rest.substr(0, 3) == "kws") {
    const size_t dot = rest.find('.');
    if (dot != std::string_view::npos && dot > 3) {
      const std::string_view label = rest.substr(3, dot - 3);
      bool per_dc_label = true;
      for (char c : label) per_dc_label = per_dc_label && is_kws_label_char(c);
      if (per_dc_label) {
        const std::string_view domain = rest.substr(dot + 1);
        if (is_ip_literal(domain)) return {};
        return ascii_lower(domain);
      }
    }
  }
  return ascii_lower(rest);
}

}  // namespace zelpor::core
