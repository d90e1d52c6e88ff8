/*
 * Everything here rests on one UTF-8 decoder: replacing bad bytes, finding white space and
 * trimming it. decode_one judges the front of the text, for_each_code_point repeats it until the
 * text is used up, and the public functions supply a callback that sees each step. Bad input is
 * not refused: the callback gets it with a false flag and its own offset and length, so the steps
 * cover the input without gaps.
 */
#include "engine/utf8_text.h"

#include <cstdint>

namespace zelpor::engine {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the front of `in`, its code point in
// `out`; 0 when the front is invalid, with `invalid_len` set to the length of
// the maximal invalid subpart (at least 1).
size_t decode_one(std::string_view in, char32_t& out, size_t& invalid_len) {
  const auto b0 = static_cast<uint8_t>(in[0]);
  invalid_len = 1;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 could only begin overlong forms, so they end in the last branch together with stray
  // continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // These bounds narrow the second byte only: E0 needs A0 or more to avoid overlong forms, and
    // ED stops at 9F, just before the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= in.size()) return 0;
    const auto b = static_cast<uint8_t>(in[i]);
    if (b < lo || b > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // Counts the bytes accepted so far: E2 82 41 fails with 2, so 41 is then decoded afresh.
    invalid_len = i + 1;
  }
  out = cp;
  return need + 1;
}

// Calls f(code point, byte offset, byte length) for each code point; an
// invalid subpart is reported as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t invalid_len = 1;
    const size_t n = decode_one(text.substr(pos), cp, invalid_len);
    if (n == 0) {
      f(char32_t{0xFFFD}, pos, invalid_len, false);
      pos += invalid_len;
    } else {
      f(cp, pos, n, true);
      pos += n;
    }
  }
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess, since one bad byte grows to three.
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t, size_t pos, size_t len, bool valid) {
    if (valid) {
      out.append(bytes.substr(pos, len));
    } else {
      out.append(kReplacement);
    }
  });
  return out;
}

std::string c_text(const char* text) { return text ? utf8_lossy(text) : std::string(); }

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool contains_unicode_whitespace(std::string_view text) {
  bool found = false;
  for_each_code_point(text, [&](char32_t cp, size_t, size_t, bool valid) {
    if (valid && is_unicode_whitespace(cp)) found = true;
  });
  return found;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t first = text.size();
  size_t end = 0;
  for_each_code_point(text, [&](char32_t cp, size_t pos, size_t len, bool valid) {
    if (valid && is_unicode_whitespace(cp)) return;
    // text.size() stands for "nothing found yet", as a real offset is always smaller.
    if (first == text.size()) first = pos;
    end = pos + len;
  });
  if (first == text.size()) return {};
  return text.substr(first, end - first);
}

}  // namespace zelpor::engine
