/*
 * Reads the single values that directives carry and returns each as an owned result or a complete
 * error text. Cleaning works on views and copies nothing. Functions that take a line number put it
 * in their messages; parse_endpoint leaves that to its caller. parse_i1_packet expands a small tag
 * language into bytes, and it is the one parser here that changes lasting state, the counter
 * behind <c>. Timer ranges and the random tags are resolved at parse time, so the same text can
 * give different results on two reads.
 */
#include "awg/profile/ini_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "core/random.h"
#include "awg/profile/encoding.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::awg {
namespace {

using rt::err;

// Applies to each tag separately; a packet may hold several tags. The message in tag_count repeats
// the number as a literal.
constexpr uint64_t kMaxI1TagCount = 1000;
// A 32-byte key in Base64 takes 44 characters, so one that lands where a name belongs is too long
// to be quoted in a message.
constexpr std::size_t kMaxShownName = 32;

// The camouflage counter of the <c> tag: process-wide, from 1, wrapping.
// It stays outside the engine's state: the INI reader runs without an
// engine too (its fuzz target), and no value depends on where it stands.
std::atomic<uint32_t> i1_counter{1};

// Removes any number of c from each end and does not ask whether they pair up.
std::string_view strip_all(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  // Only text is lowered, so prefix has to be given in lower case.
  return text.size() >= prefix.size() && core::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

// Hex after an optional "0x"/"0X" (when at least two characters), with
// every white-space character removed.
std::string hex_digits(std::string_view text) {
  // The prefix is looked for at the very start, so callers trim first. "0x12 34" gives "1234", and
  // "0x" alone gives an empty text.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  return core::remove_unicode_whitespace(core::trim_white_space(text));
}

void append_be32(std::vector<uint8_t>& out, uint32_t value) {
  // Highest byte first: 1 is appended as 00 00 00 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_random_from(std::vector<uint8_t>& out, std::string_view alphabet, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // The upper bound is the last index of the alphabet, which must not be empty.
    out.push_back(static_cast<uint8_t>(alphabet[core::random_in_range(0, alphabet.size() - 1)]));
  }
}

// The count of an <r>, <rc> or <rd> tag: the trimmed rest, at most 1000.
rt::Result<uint64_t, std::string> tag_count(std::string_view rest, std::string_view tag,
                                            std::string_view what, std::size_t line) {
  const auto count = parse_unsigned<uint64_t>(core::trim_white_space(rest));
  if (!count) return err(fmt::format("line {}: invalid random {} count in I1 tag '<{}>'", line, what, tag));
  if (*count > kMaxI1TagCount) {
    return err(fmt::format("line {}: random {} count {} in I1 tag '<{}>' exceeds limit 1000", line, what,
                           *count, tag));
  }
  return *count;
}

// Appends the bytes of one tag (its trimmed text between "<" and ">").
rt::Status<std::string> expand_tag(std::string_view tag, std::size_t line, std::vector<uint8_t>& out) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "0123456789";
  // c and t must be the whole tag, while the others match by their beginning. rc and rd have to be
  // tested before r, which would match them too and then read "c 5" as the count of "rc 5".
  if (tag == "c" || tag == "C") {
    // Takes the value before the increment. Relaxed order is enough because the counter guards no
    // other data. If a later tag is refused, the step is not taken back.
    append_be32(out, i1_counter.fetch_add(1, std::memory_order_relaxed));
  } else if (tag == "t" || tag == "T") {
    // Keeps the low 32 bits of the time in seconds.
    append_be32(out, static_cast<uint32_t>(core::unix_time_secs()));
  } else if (starts_with_ignoring_case(tag, "rc")) {
    auto count = tag_count(tag.substr(2), tag, "char", line);
    if (!count) return err(std::move(count.error()));
    append_random_from(out, kLetters, *count);
  } else if (starts_with_ignoring_case(tag, "rd")) {
    auto count = tag_count(tag.substr(2), tag, "digit", line);
    if (!count) return err(std::move(count.error()));
    append_random_from(out, kDigits, *count);
  } else if (starts_with_ignoring_case(tag, "b")) {
    const std::string digits = hex_digits(core::trim_white_space(tag.substr(1)));
    if (digits.empty()) return err(fmt::format("line {}: empty hex content in I1 tag '<{}>'", line, tag));
    auto bytes = decode_hex(digits);
    if (!bytes) {
      return err(fmt::format("line {}: invalid hex in I1 tag '<{}>': {}", line, tag, bytes.error()));
    }
    out.insert(out.end(), bytes->begin(), bytes->end());
  } else if (starts_with_ignoring_case(tag, "r")) {
    auto count = tag_count(tag.substr(1), tag, "byte", line);
    if (!count) return err(std::move(count.error()));
    // Remembers where the new bytes begin, so that filling them leaves the output of earlier tags
    // alone.
    const std::size_t at = out.size();
    out.resize(at + *count);
    core::random_bytes(std::span(out).subspan(at));
  } else {
    return err(fmt::format("line {}: unrecognized I1 tag '<{}>'", line, tag));
  }
  return rt::ok_status;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// One pass (trim, double quotes, single quotes, trim) can leave a quote or a
// space at an end ("' "x" '" gives "x" with its quotes); the passes repeat
// until none is left, so that a cleaned value cleans to itself. The
// endpoint is cleaned as a directive value and again by its own grammar.
std::string_view clean_value(std::string_view text) {
  for (;;) {
    const std::string_view once =
        core::trim_white_space(strip_all(strip_all(core::trim_white_space(text), '"'), '\''));
    // A pass can only shorten the text, so an equal length means that nothing was removed, and the
    // loop must end.
    if (once.size() == text.size()) return once;
    text = once;
  }
}

bool parse_ini_bool(std::string_view value) {
  const std::string lower = core::ascii_lower(value);
  return lower == "1" || lower == "on" || lower == "yes" || lower == "true";
}

std::optional<uint64_t> parse_timer_value(std::string_view value) {
  // A plain number is taken as it is; only when that fails is the value read as a range.
  if (auto seconds = parse_unsigned<uint64_t>(value)) return seconds;
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto low = parse_unsigned<uint64_t>(core::trim_white_space(value.substr(0, dash)));
  const auto high = parse_unsigned<uint64_t>(core::trim_white_space(value.substr(dash + 1)));
  // A reversed range such as "180-120" counts as unusable, which makes the timer directive keep
  // its field.
  if (!low || !high || *low > *high) return std::nullopt;
  // "120-180" is drawn once, here, so the timer stays at that value for the life of the parsed
  // profile.
  return core::random_in_range(*low, *high);
}

rt::Result<ParsedEndpoint, std::string> parse_endpoint(std::string_view raw) {
  const std::string_view text = clean_value(raw);
  if (text.empty()) return err(std::string("Endpoint is empty"));
  std::string_view port_text;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return err(fmt::format("invalid IPv6 endpoint '{}': missing closing bracket ']'", text));
    }
    if (core::trim_white_space(text.substr(1, close - 1)).empty()) {
      return err(fmt::format("invalid IPv6 endpoint '{}': host cannot be empty", text));
    }
    // The size test comes first, so "[::1]" with nothing after the bracket does not read past its
    // end.
    if (close + 1 >= text.size() || text[close + 1] != ':') {
      return err(fmt::format("invalid IPv6 endpoint '{}': expected ':' port after ']'", text));
    }
    port_text = text.substr(close + 2);
  } else {
    // The last colon separates the port, so an unbracketed "::1:51820" splits into host "::1" and
    // port 51820. Beyond being non-empty, the host is not checked.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return err(fmt::format("invalid Endpoint format '{}': missing port separator ':'", text));
    }
    if (core::trim_white_space(text.substr(0, colon)).empty()) {
      return err(fmt::format("invalid Endpoint '{}': host cannot be empty", text));
    }
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_unsigned<uint16_t>(port_text);
  if (!port) {
    return err(fmt::format("invalid Endpoint port '{}': must be an integer between 1 and 65535", port_text));
  }
  if (*port == 0) return err(fmt::format("invalid Endpoint port '{}': port 0 is not allowed", port_text));
  // The whole cleaned text is kept, brackets and port included.
  return ParsedEndpoint{std::string(text), *port};
}

rt::Result<std::array<uint8_t, 3>, std::string> parse_reserved_bytes(std::string_view value,
                                                                     std::size_t line) {
  const std::string_view text = core::trim_white_space(value);
  if (text.empty()) return err(fmt::format("line {}: empty 'Reserved' value", line));

  // A list of three decimal bytes, optionally in square brackets.
  std::string_view list = text;
  while (!list.empty() && list.front() == '[') list.remove_prefix(1);
  while (!list.empty() && list.back() == ']') list.remove_suffix(1);
  list = core::trim_white_space(list);
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = core::trim_white_space(list.substr(0, comma));
    if (!item.empty()) items.push_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Three forms are tried in turn: decimal list, Base64, hexadecimal. A list that does not yield
  // three bytes, such as "1, 2, x", is not refused at once but falls through to the others and
  // ends in the common message.
  if (items.size() == 3) {
    std::array<uint8_t, 3> bytes{};
    bool all = true;
    for (std::size_t i = 0; i < 3 && all; ++i) {
      const auto b = parse_unsigned<uint8_t>(items[i]);
      all = b.has_value();
      if (all) bytes[i] = *b;
    }
    if (all) return bytes;
  }

  // Trying Base64 first does not swallow the hexadecimal forms: "010203" lacks its padding and
  // fails, while "0x010203" decodes to six bytes, not three.
  if (auto decoded = decode_base64(text); decoded && decoded->size() == 3) {
    return std::array<uint8_t, 3>{(*decoded)[0], (*decoded)[1], (*decoded)[2]};
  }

  std::string_view hex = text;
  if (hex.size() == 8 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  if (hex.size() == 6 && core::is_hex_text(hex)) {
    // The result needs no check: six characters, all tested as hexadecimal digits, always make
    // three bytes.
    const std::vector<uint8_t> decoded = decode_hex(hex).value();
    return std::array<uint8_t, 3>{decoded[0], decoded[1], decoded[2]};
  }
  return err(
      fmt::format("line {}: invalid 'Reserved' format '{}': expected 3 bytes (e.g. comma-separated '123, 45, "
                  "67', hex '010203', or base64)",
                  line, value));
}

rt::Result<std::pair<uint64_t, uint64_t>, std::string> parse_content_padding(std::string_view value,
                                                                             std::size_t line) {
  if (value.empty()) return std::pair<uint64_t, uint64_t>{0, 0};
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) {
    const auto n = parse_unsigned<uint64_t>(value);
    if (!n) {
      return err(fmt::format(
          "line {}: invalid ContentPaddingAddition '{}': expected integer or range (min-max)", line, value));
    }
    // A single number is a range of one value: "16" gives 16 and 16.
    return std::pair<uint64_t, uint64_t>{*n, *n};
  }
  const std::string_view min_text = core::trim_white_space(value.substr(0, dash));
  const std::string_view max_text = core::trim_white_space(value.substr(dash + 1));
  const auto min = parse_unsigned<uint64_t>(min_text);
  if (!min) {
    return err(
        fmt::format("line {}: invalid ContentPaddingAddition min '{}': expected integer", line, min_text));
  }
  const auto max = parse_unsigned<uint64_t>(max_text);
  if (!max) {
    return err(
        fmt::format("line {}: invalid ContentPaddingAddition max '{}': expected integer", line, max_text));
  }
  if (*min > *max) {
    return err(fmt::format("line {}: invalid ContentPaddingAddition range: {} > {}", line, *min, *max));
  }
  return std::pair<uint64_t, uint64_t>{*min, *max};
}

rt::Result<std::vector<uint8_t>, std::string> parse_i1_packet(std::string_view value, std::size_t line) {
  const std::string_view text = core::trim_white_space(value);
  if (text.empty()) return err(fmt::format("line {}: empty I1 value", line));

  // Without any '<' the entire value is taken as hexadecimal; tags and bare digits cannot be
  // mixed.
  if (text.find('<') == std::string_view::npos) {
    const std::string digits = hex_digits(text);
    if (digits.empty()) return err(fmt::format("line {}: empty I1 hex value '{}'", line, value));
    auto bytes = decode_hex(digits);
    if (!bytes) {
      return err(fmt::format("line {}: invalid I1 hex format '{}': {}", line, value, bytes.error()));
    }
    return std::move(bytes.value());
  }

  std::vector<uint8_t> out;
  std::string_view rest = text;
  while (true) {
    // White space between tags is skipped, so "<c> <t>" equals "<c><t>" and gives eight bytes.
    rest = core::trim_white_space(rest);
    if (rest.empty()) break;
    if (rest.front() != '<') {
      return err(fmt::format("line {}: unexpected characters outside tags in I1: '{}'", line, rest));
    }
    const std::size_t close = rest.find('>');
    if (close == std::string_view::npos) {
      return err(fmt::format("line {}: unclosed '<' tag in I1: '{}'", line, rest));
    }
    // The tag ends at the first '>', and its trimmed text is what expand_tag expects.
    const std::string_view tag = core::trim_white_space(rest.substr(1, close - 1));
    if (tag.empty()) return err(fmt::format("line {}: empty tag '<>' in I1", line));
    if (auto expanded = expand_tag(tag, line, out); !expanded) return err(std::move(expanded.error()));
    rest.remove_prefix(close + 1);
  }
  // Tags may be valid and still add nothing, as "<r 0>" does; an empty packet is refused.
  if (out.empty()) return err(fmt::format("line {}: empty or invalid I1 sequence '{}'", line, value));
  return out;
}

bool is_short_identifier(std::string_view name) {
  // An empty name passes too, since all_of holds for an empty range; it is then shown as a pair of
  // quotes.
  return name.size() <= kMaxShownName && std::all_of(name.begin(), name.end(), is_identifier_char);
}

std::string shown_name(std::string_view name) {
  if (is_short_identifier(name)) return fmt::format("'{}'", name);
  return fmt::format("<{} bytes, not shown>", name.size());
}

}  // namespace zelpor::awg
