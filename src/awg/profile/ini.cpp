/*
 * Reads a profile in one pass over its lines and then judges it as a whole. read_lines cuts the
 * text into directives and tracks the section; apply_directive finds the key in a rule table,
 * whose handlers write into one shared Draft. parse_ini then runs the checks that need several
 * fields, derives the public key and fills in what no line gave. Failures travel as an optional
 * text, and the first one ends the parse, so a half-filled Draft never becomes a config.
 * load_awg_config_ini replaces the shared config only after a full success.
 */
#include "awg/profile/ini.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "awg/profile/encoding.h"
#include "awg/profile/ini_values.h"
#include "awg/profile/warp.h"
#include "core/log.h"
#include "core/text.h"

namespace zelpor::awg {
namespace {

using rt::err;
using Refusal = std::optional<std::string>;  // a directive's error text

// The refusal texts in the handlers spell out 128 and 1280 as literals, so a changed limit needs
// its messages changed too.
constexpr uint32_t kMaxJunkCount = 128;
constexpr uint64_t kMaxPacketBytes = 1280;
// Both bounds are accepted values, and apply_mtu repeats them as literals in its message.
constexpr uint16_t kMinMtu = 576;
constexpr uint16_t kMaxMtu = 9000;
constexpr uint8_t kMaxIpv4Prefix = 32;
constexpr uint8_t kMaxIpv6Prefix = 128;

// None lasts until the first header. read_lines refuses directives in that state, so handlers see
// only Interface or Peer.
enum class Section : uint8_t { None, Interface, Peer };

// One "key = value" line. Both views point into the decoded text that parse_ini holds, so a
// handler that keeps a value must copy it, as apply_name does.
struct Directive {
  // Counted from 1, blank and comment lines included.
  std::size_t line;
  std::string_view key;    // as written
  std::string_view value;  // cleaned
  Section section;
};

// What the lines have set so far, starting from the format's defaults.
struct Draft {
  // These two flags serve both the duplicate test in open_section and the missing-section test in
  // check_complete.
  bool interface_seen = false;
  bool peer_seen = false;
  AwgObfuscation obfuscation;
  // Empty means switched off by an explicit 0; a profile without the directive keeps this default.
  std::optional<uint16_t> persistent_keepalive = kDefaultPersistentKeepaliveSecs;
  std::optional<uint16_t> mtu;
  // The optional fields tell "no line gave it" from any value; check_complete decides which of
  // them must be present.
  std::optional<Key32> private_key;
  std::optional<Key32> preshared_key;
  std::optional<PublicKey> peer_public_key;
  std::optional<Ipv4Address> ipv4;
  std::optional<Ipv6Address> ipv6;
  std::optional<std::string> endpoint;
  std::string profile_name;
  // Repeated lines add up here, whereas a repeated Endpoint line replaces the earlier one.
  std::vector<std::string> fallbacks;
  AwgTimers timers;
  // Becomes true with the first usable timer value. While it is false, parse_ini leaves the timers
  // of the new config alone.
  bool timer_set = false;
};

std::string shown(std::string_view text) { return core::escape_log_text(text); }

// Calls f on every trimmed, non-empty item of a comma list; stops at the
// first refusal.
template <class F>
Refusal for_each_item(std::string_view list, F&& f) {
  // "a,,b" calls f twice, and an empty list never calls it and is no refusal. When no comma is
  // left, npos as the length makes substr take the whole rest, so the last item needs no special
  // case.
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view item = core::trim_white_space(list.substr(0, comma));
    if (!item.empty()) {
      // Items handled before the refused one keep their effect on the Draft, which is harmless
      // because parse_ini discards the Draft on a refusal.
      if (Refusal refused = f(item)) return refused;
    }
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

// ---- Integers ----

// An integer of at most `max`, stored in `field`; `too_big` is the message
// for a larger one (with the line and the number).
template <class T>
Refusal bounded(const Directive& d, std::string_view name, T& field, uint64_t max, std::string_view too_big) {
  const auto value = parse_unsigned<T>(d.value);
  if (!value) {
    return fmt::format("line {}: invalid {} value '{}': expected integer", d.line, name, d.value);
  }
  if (*value > max) return fmt::format("line {}: invalid {} value {}: {}", d.line, name, *value, too_big);
  // Written only after both checks; a Jc of 128 is stored, while 129 is refused with the too_big
  // text.
  field = *value;
  return std::nullopt;
}

// Takes one message type header. Whether two headers clash cannot be told here, since a later line
// may still change the other one; check_complete asks that at the end.
Refusal header(const Directive& d, std::string_view name, uint32_t& field) {
  const auto value = parse_unsigned<uint32_t>(d.value);
  if (!value) {
    return fmt::format("line {}: invalid {} value '{}': expected integer", d.line, name, d.value);
  }
  if (*value == 0) {
    return fmt::format("line {}: invalid {} value 0: message type header cannot be zero", d.line, name);
  }
  field = *value;
  return std::nullopt;
}

Refusal timer(const Directive& d, std::chrono::seconds& field, Draft& draft) {
  // A value that fits neither form is ignored; the field keeps its value.
  if (const auto seconds = parse_timer_value(d.value)) {
    // The clamp comes before the signed conversion, so a huge number ends as kAwgTimerMax and
    // cannot turn negative.
    field = std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(*seconds, kAwgTimerMax.count())));
    draft.timer_set = true;
  }
  return std::nullopt;
}

// ---- Keys and addresses ----

rt::Result<Key32, std::string> key_value(const Directive& d, std::string_view name) {
  auto decoded = decode_base64(d.value);
  if (!decoded) {
    return err(fmt::format("line {}: invalid Base64 in '{}': {}", d.line, name, decoded.error()));
  }
  std::vector<uint8_t>& bytes = decoded.value();
  const std::size_t size = bytes.size();
  std::optional<Key32> key;
  // A span of fixed extent 32 must be given exactly 32 elements, hence the size test before it is
  // formed.
  if (size == 32) key.emplace(std::span<const uint8_t, 32>(bytes.data(), 32));
  // The decoded bytes may be a private key, so the heap buffer is wiped whether or not the length
  // was right. This has to follow the copy into key and precede both returns below.
  wipe(bytes.data(), bytes.size());
  if (!key) {
    return err(fmt::format("line {}: invalid {} length: expected 32 bytes, got {}", d.line, name, size));
  }
  return std::move(*key);
}

// The prefix length of an Address entry of the family, when one is given.
Refusal prefix_refusal(const Directive& d, std::optional<std::string_view> prefix, std::string_view family,
                       uint8_t max) {
  // The prefix is checked and then dropped: the Draft keeps only the address.
  if (!prefix) return std::nullopt;
  const auto length = parse_unsigned<uint8_t>(*prefix);
  if (!length) {
    return fmt::format("line {}: invalid {} CIDR prefix in Address: '{}'", d.line, family, *prefix);
  }
  if (*length > max) {
    return fmt::format("line {}: invalid {} CIDR prefix '/{}': must be <= {}", d.line, family, *length, max);
  }
  return std::nullopt;
}

// One Address entry: an IPv4 or IPv6 address with an optional prefix.
Refusal address_entry(const Directive& d, std::string_view entry, Draft& draft) {
  const std::size_t slash = entry.find('/');
  const std::string_view host = core::trim_white_space(entry.substr(0, slash));
  std::optional<std::string_view> prefix;
  // A slash with nothing after it leaves an empty prefix, not an absent one, so the entry still
  // goes through the number check.
  if (slash != std::string_view::npos) prefix = core::trim_white_space(entry.substr(slash + 1));
  if (const auto v4 = parse_ipv4(host)) {
    if (Refusal refused = prefix_refusal(d, prefix, "IPv4", kMaxIpv4Prefix)) return refused;
    draft.ipv4 = *v4;
    return std::nullopt;
  }
  if (const auto v6 = parse_ipv6(host)) {
    if (Refusal refused = prefix_refusal(d, prefix, "IPv6", kMaxIpv6Prefix)) return refused;
    draft.ipv6 = *v6;
    return std::nullopt;
  }
  // Reached when the host is a literal of neither family; a host name is therefore refused as
  // well.
  return fmt::format("line {}: invalid IP address in Address field: '{}'", d.line, entry);
}

// ---- The keys ----

enum class Scope : uint8_t { Both, Interface, Peer };

// Binds a key to the sections it may appear in and to its handler. The name has to be lower case
// because apply_directive lowers the key of the line before it compares.
struct KeyRule {
  std::string_view name;  // lower case
  Scope scope;
  Refusal (*apply)(Draft&, const Directive&);
};

Refusal apply_jc(Draft& x, const Directive& d) {
  return bounded(d, "Jc", x.obfuscation.jc, kMaxJunkCount, "maximum allowed junk packet count is 128");
}
Refusal apply_jmin(Draft& x, const Directive& d) {
  return bounded(d, "Jmin", x.obfuscation.jmin, kMaxPacketBytes, "maximum allowed junk packet size is 1280");
}
Refusal apply_jmax(Draft& x, const Directive& d) {
  return bounded(d, "Jmax", x.obfuscation.jmax, kMaxPacketBytes, "maximum allowed junk packet size is 1280");
}
Refusal apply_s1(Draft& x, const Directive& d) {
  return bounded(d, "S1", x.obfuscation.s1, kMaxPacketBytes, "exceeds maximum handshake padding 1280");
}
Refusal apply_s2(Draft& x, const Directive& d) {
  return bounded(d, "S2", x.obfuscation.s2, kMaxPacketBytes, "exceeds maximum response padding 1280");
}
// Checks that the value is a number and stores nothing. One handler serves several keys, so the
// message takes the name from the line and keeps its spelling.
Refusal apply_ignored_integer(Draft&, const Directive& d) {
  if (parse_unsigned<uint64_t>(d.value)) return std::nullopt;
  return fmt::format("line {}: invalid {} value '{}': expected integer", d.line, d.key, d.value);
}
Refusal apply_h1(Draft& x, const Directive& d) { return header(d, "H1", x.obfuscation.h1); }
Refusal apply_h2(Draft& x, const Directive& d) { return header(d, "H2", x.obfuscation.h2); }
Refusal apply_h3(Draft& x, const Directive& d) { return header(d, "H3", x.obfuscation.h3); }
Refusal apply_h4(Draft& x, const Directive& d) { return header(d, "H4", x.obfuscation.h4); }

Refusal apply_i1(Draft& x, const Directive& d) {
  auto packet = parse_i1_packet(d.value, d.line);
  if (!packet) return std::move(packet.error());
  // The tags were expanded during the parse, so what is stored is a fixed packet: its counter,
  // time and random bytes stay the same for each preamble until a profile is parsed again.
  x.obfuscation.i1_packet = std::move(packet.value());
  return std::nullopt;
}
// Accepts any value and only logs it; the text is not checked against the I1 grammar.
Refusal apply_extended_cps(Draft&, const Directive& d) {
  core::log_debug("AWG config: parsed extended CPS directive {}: {}", d.key, shown(d.value));
  return std::nullopt;
}
Refusal apply_reserved(Draft& x, const Directive& d) {
  auto bytes = parse_reserved_bytes(d.value, d.line);
  if (!bytes) return std::move(bytes.error());
  // parse_reserved_bytes returns exactly three bytes or an error, so no length test is needed
  // here.
  x.obfuscation.reserved = bytes.value();
  return std::nullopt;
}
Refusal apply_random_trailers(Draft& x, const Directive& d) {
  // A word that parse_ini_bool does not know counts as false and is no refusal.
  x.obfuscation.random_trailers = parse_ini_bool(d.value);
  return std::nullopt;
}
Refusal apply_disable_cookies(Draft& x, const Directive& d) {
  x.obfuscation.disable_cookies = parse_ini_bool(d.value);
  return std::nullopt;
}
Refusal apply_padding(Draft& x, const Directive& d) {
  auto range = parse_content_padding(d.value, d.line);
  if (!range) return std::move(range.error());
  // A single number arrives as an equal pair, so both fields are set together in either form.
  x.obfuscation.content_padding_min = range->first;
  x.obfuscation.content_padding_max = range->second;
  return std::nullopt;
}
Refusal apply_rekey_after_time(Draft& x, const Directive& d) {
  // The Draft is passed along with its own field so that timer can also raise timer_set.
  return timer(d, x.timers.rekey_after_time, x);
}
Refusal apply_reject_after_time(Draft& x, const Directive& d) {
  return timer(d, x.timers.reject_after_time, x);
}
Refusal apply_rekey_timeout(Draft& x, const Directive& d) { return timer(d, x.timers.rekey_timeout, x); }
Refusal apply_keepalive_timeout(Draft& x, const Directive& d) {
  return timer(d, x.timers.keepalive_timeout, x);
}
Refusal apply_persistent_keepalive(Draft& x, const Directive& d) {
  const auto seconds = parse_unsigned<uint16_t>(d.value);
  if (!seconds) {
    // The two sections word this refusal differently; the accepted values are the same.
    if (d.section == Section::Interface) {
      return fmt::format("line {}: invalid PersistentKeepalive '{}': expected integer", d.line, d.value);
    }
    return fmt::format("line {}: invalid PersistentKeepalive value '{}': expected unsigned integer", d.line,
                       d.value);
  }
  // 0 switches the keepalive off, which differs from leaving the line out: that keeps
  // kDefaultPersistentKeepaliveSecs. A value of 25 is stored as 25.
  x.persistent_keepalive = *seconds == 0 ? std::nullopt : std::optional<uint16_t>(*seconds);
  return std::nullopt;
}
// Only logged, whatever the value; the section changes nothing but the wording.
Refusal apply_max_handshake_attempts(Draft&, const Directive& d) {
  if (d.section == Section::Interface) {
    core::log_debug("AWG config: parsed maxhandshakeattempts: {}", shown(d.value));
  } else {
    core::log_debug("AWG config: parsed maxhandshakeattempts in peer: {}", shown(d.value));
  }
  return std::nullopt;
}

Refusal apply_private_key(Draft& x, const Directive& d) {
  auto key = key_value(d, "PrivateKey");
  if (!key) return std::move(key.error());
  x.private_key = key.value();
  return std::nullopt;
}
Refusal apply_address(Draft& x, const Directive& d) {
  // An empty value passes here without setting anything. If no other line supplies an IPv4
  // address, check_complete refuses the profile later.
  return for_each_item(d.value, [&](std::string_view entry) { return address_entry(d, entry, x); });
}
Refusal apply_dns(Draft&, const Directive& d) {
  core::log_debug("AWG config: parsed interface DNS: {}", shown(d.value));
  return std::nullopt;
}
Refusal apply_mtu(Draft& x, const Directive& d) {
  const auto mtu = parse_unsigned<uint16_t>(d.value);
  if (!mtu) return fmt::format("line {}: invalid MTU value '{}': expected integer", d.line, d.value);
  if (*mtu < kMinMtu || *mtu > kMaxMtu) {
    return fmt::format("line {}: invalid MTU value {}: must be between 576 and 9000", d.line, *mtu);
  }
  x.mtu = *mtu;
  return std::nullopt;
}
Refusal apply_name(Draft& x, const Directive& d) {
  // An empty name does not erase one set by an earlier line. If none is set at all, parse_ini
  // picks a name.
  if (!d.value.empty()) x.profile_name = std::string(d.value);
  return std::nullopt;
}

Refusal apply_public_key(Draft& x, const Directive& d) {
  auto key = key_value(d, "PublicKey");
  if (!key) return std::move(key.error());
  // key_value yields a Key32, while the peer key is kept as a PublicKey, so the 32 bytes are
  // copied across.
  PublicKey out;
  std::copy(key->bytes().begin(), key->bytes().end(), out.begin());
  x.peer_public_key = out;
  return std::nullopt;
}
Refusal apply_preshared_key(Draft& x, const Directive& d) {
  auto key = key_value(d, "PresharedKey");
  if (!key) return std::move(key.error());
  x.preshared_key = key.value();
  return std::nullopt;
}
Refusal apply_endpoint(Draft& x, const Directive& d) {
  auto endpoint = parse_endpoint(d.value);
  // parse_endpoint knows no line number, so it is added here.
  if (!endpoint) return fmt::format("line {}: {}", d.line, endpoint.error());
  // Keeps the cleaned "host:port" text. The separately parsed port is not stored, having served
  // only to validate the text.
  x.endpoint = std::move(endpoint->text);
  return std::nullopt;
}
Refusal apply_fallbacks(Draft& x, const Directive& d) {
  return for_each_item(d.value, [&](std::string_view entry) -> Refusal {
    auto endpoint = parse_endpoint(entry);
    if (!endpoint) {
      return fmt::format("line {}: invalid fallback endpoint '{}': {}", d.line, entry, endpoint.error());
    }
    // Stored in the order written, with duplicates kept.
    x.fallbacks.push_back(std::move(endpoint->text));
    return std::nullopt;
  });
}
Refusal apply_allowed_ips(Draft&, const Directive& d) {
  Refusal refused = for_each_item(d.value, [&](std::string_view entry) -> Refusal {
    // Only the part before the slash is examined, and it must be an address literal. Nothing from
    // the list is stored.
    const std::string_view host = core::trim_white_space(entry.substr(0, entry.find('/')));
    if (parse_ipv4(host) || parse_ipv6(host)) return std::nullopt;
    return fmt::format("line {}: invalid IP/CIDR in AllowedIPs: '{}'", d.line, entry);
  });
  // The list is logged only once each entry has passed.
  if (!refused) core::log_debug("AWG config: parsed peer AllowedIPs: {}", shown(d.value));
  return refused;
}

// The rules are searched from the top, and the first one whose name and scope both fit is used.
// Aliases such as reserved, clientid and client_id share a handler, so they write the same field
// and the last line wins. The array size is deduced from the entries, so a new key needs only a
// new row and its handler.
constexpr std::array kKeyRules = {
    KeyRule{"jc", Scope::Both, apply_jc},
    KeyRule{"jmin", Scope::Both, apply_jmin},
    KeyRule{"jmax", Scope::Both, apply_jmax},
    KeyRule{"s1", Scope::Both, apply_s1},
    KeyRule{"s2", Scope::Both, apply_s2},
    KeyRule{"s3", Scope::Both, apply_ignored_integer},
    KeyRule{"s4", Scope::Both, apply_ignored_integer},
    KeyRule{"h1", Scope::Both, apply_h1},
    KeyRule{"h2", Scope::Both, apply_h2},
    KeyRule{"h3", Scope::Both, apply_h3},
    KeyRule{"h4", Scope::Both, apply_h4},
    KeyRule{"i1", Scope::Both, apply_i1},
    KeyRule{"i2", Scope::Both, apply_extended_cps},
    KeyRule{"i3", Scope::Both, apply_extended_cps},
    KeyRule{"i4", Scope::Both, apply_extended_cps},
    KeyRule{"i5", Scope::Both, apply_extended_cps},
    KeyRule{"reserved", Scope::Both, apply_reserved},
    KeyRule{"clientid", Scope::Both, apply_reserved},
    KeyRule{"client_id", Scope::Both, apply_reserved},
    KeyRule{"randomtrailers", Scope::Both, apply_random_trailers},
    KeyRule{"disablecookies", Scope::Both, apply_disable_cookies},
    KeyRule{"contentpaddingaddition", Scope::Both, apply_padding},
    KeyRule{"rekeyaftertime", Scope::Both, apply_rekey_after_time},
    KeyRule{"rejectaftertime", Scope::Both, apply_reject_after_time},
    KeyRule{"rekeytimeout", Scope::Both, apply_rekey_timeout},
    KeyRule{"keepalivetimeout", Scope::Both, apply_keepalive_timeout},
    KeyRule{"persistentkeepalive", Scope::Both, apply_persistent_keepalive},
    KeyRule{"maxhandshakeattempts", Scope::Both, apply_max_handshake_attempts},
    KeyRule{"privatekey", Scope::Interface, apply_private_key},
    KeyRule{"address", Scope::Interface, apply_address},
    KeyRule{"dns", Scope::Interface, apply_dns},
    KeyRule{"mtu", Scope::Interface, apply_mtu},
    KeyRule{"name", Scope::Interface, apply_name},
    KeyRule{"profilename", Scope::Interface, apply_name},
    KeyRule{"publickey", Scope::Peer, apply_public_key},
    KeyRule{"presharedkey", Scope::Peer, apply_preshared_key},
    KeyRule{"endpoint", Scope::Peer, apply_endpoint},
    KeyRule{"fallback", Scope::Peer, apply_fallbacks},
    KeyRule{"fallbackendpoints", Scope::Peer, apply_fallbacks},
    KeyRule{"allowedips", Scope::Peer, apply_allowed_ips},
};

// Directives that would change the host's routing or run commands.
constexpr std::array<std::string_view, 7> kRefusedKeys = {"preup", "postup", "predown",   "postdown",
                                                          "table", "fwmark", "saveconfig"};

// A section of None would satisfy Scope::Both; read_lines refuses such directives before this is
// asked.
bool in_scope(Scope scope, Section section) {
  return scope == Scope::Both || (scope == Scope::Interface && section == Section::Interface) ||
         (scope == Scope::Peer && section == Section::Peer);
}

Refusal apply_directive(Draft& draft, const Directive& d) {
  const std::string key = core::ascii_lower(d.key);
  // Tested before the rule table so that these keys get their own message, in either section,
  // instead of the one for unknown keys.
  if (std::find(kRefusedKeys.begin(), kRefusedKeys.end(), key) != kRefusedKeys.end()) {
    return fmt::format(
        "line {}: system routing directive/hook '{}' is unsupported in Android userspace proxy", d.line,
        d.key);
  }
  for (const KeyRule& rule : kKeyRules) {
    if (rule.name == key && in_scope(rule.scope, d.section)) return rule.apply(draft, d);
  }
  // Also reached by a known key in the wrong section: PublicKey under [Interface] is reported as
  // unrecognized there. With None already ruled out, anything but Interface is Peer.
  return fmt::format("line {}: unrecognized configuration key {} in section [{}]", d.line, shown_name(d.key),
                     d.section == Section::Interface ? "Interface" : "Peer");
}

// Handles a header line and moves section on. The caller has made sure that line_text is not empty
// and begins with '['.
Refusal open_section(Draft& draft, Section& section, std::string_view line_text, std::size_t line) {
  if (line_text.back() != ']') {
    return fmt::format("line {}: invalid section header format: missing closing bracket", line);
  }
  // A lone "[" has failed the test above, so at least two characters are present and size - 2
  // cannot wrap. "[ Peer ]" reads like "[Peer]", and "[]" gives an empty name.
  const std::string_view name = core::trim_white_space(line_text.substr(1, line_text.size() - 2));
  const std::string lowered = core::ascii_lower(name);
  if (lowered == "interface") {
    // A second header is refused even if the first section held no directives. The two sections
    // may come in either order.
    if (draft.interface_seen) {
      return fmt::format("line {}: duplicate [Interface] section is not allowed in configuration", line);
    }
    draft.interface_seen = true;
    section = Section::Interface;
  } else if (lowered == "peer") {
    if (draft.peer_seen) {
      return fmt::format(
          "line {}: multiple [Peer] sections are unsupported: single-peer proxy mode requires "
          "exactly one peer",
          line);
    }
    draft.peer_seen = true;
    section = Section::Peer;
  } else if (is_short_identifier(name)) {
    // A name made of identifier characters is quoted as written; any other name is replaced by its
    // length through shown_name.
    return fmt::format("line {}: unrecognized section '[{}]' in configuration", line, name);
  } else {
    return fmt::format("line {}: unrecognized section {} in configuration", line, shown_name(name));
  }
  return std::nullopt;
}

// The line without its comment: skipped (empty) when nothing is left.
std::string_view content_of(std::string_view raw) {
  std::string_view text = core::trim_white_space(raw);
  if (text.empty() || text.front() == '#' || text.front() == ';') return {};
  // A '#' or ';' starts a comment anywhere in the line, quotes notwithstanding: for Name = "a;b"
  // the value becomes "a", and clean_value then removes the leftover quote.
  return core::trim_white_space(text.substr(0, text.find_first_of("#;")));
}

Refusal read_lines(std::string_view text, Draft& draft) {
  Section section = Section::None;
  std::size_t line = 0;
  // The line == 0 test lets an empty text count as one blank line. A newline at the very end adds
  // no further line, since nothing is left after it.
  while (!text.empty() || line == 0) {
    ++line;
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    if (end != std::string_view::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Advances before the line is examined, because the continue statements below skip the rest of
    // the body.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    const std::string_view content = content_of(raw);
    if (content.empty()) continue;
    if (content.front() == '[') {
      if (Refusal refused = open_section(draft, section, content, line)) return refused;
      continue;
    }
    // The first '=' splits the line, so the '=' padding of a Base64 key stays in the value.
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
      // The line is not shown: it may be a secret with its key mistyped.
      return fmt::format("line {}: invalid INI syntax: missing '='", line);
    }
    const std::string_view key = core::trim_white_space(content.substr(0, equals));
    if (section == Section::None) {
      return fmt::format("line {}: directive {} outside of any section in INI configuration", line,
                         shown_name(key));
    }
    // The key is only trimmed, while the value also loses its surrounding quotes.
    const Directive directive{line, key, clean_value(content.substr(equals + 1)), section};
    if (Refusal refused = apply_directive(draft, directive)) return refused;
  }
  return std::nullopt;
}

// The checks after the last line, in their order.
Refusal check_complete(const Draft& d) {
  // Runs after the last line because sections and fields may come in any order. Once it has
  // passed, parse_ini may dereference private_key, ipv4, peer_public_key and endpoint without
  // asking again.
  if (!d.interface_seen) return std::string("missing required [Interface] section in configuration");
  if (!d.peer_seen) {
    return std::string("missing required [Peer] section: configuration must define exactly one peer");
  }
  if (!d.private_key) return std::string("missing required field 'PrivateKey' in [Interface] section");
  if (!d.ipv4) {
    return std::string("missing required IPv4 address in 'Address' field under [Interface]");
  }
  if (!d.peer_public_key) return std::string("missing required field 'PublicKey' in [Peer] section");
  if (!d.endpoint) return std::string("missing required field 'Endpoint' in [Peer] section");
  // Compares the final values, defaults included, so a lone Jmin line can fail against the default
  // Jmax. Equal values pass and give junk of one fixed length.
  if (d.obfuscation.jmin > d.obfuscation.jmax) {
    return fmt::format("invalid junk packet size range: Jmin ({}) > Jmax ({})", d.obfuscation.jmin,
                       d.obfuscation.jmax);
  }
  // Looks at all the headers as they finally stand, including those that no line has set.
  return header_collision(d.obfuscation);
}

}  // namespace

rt::Result<AwgConfig, std::string> parse_ini(std::string_view raw_text) {
  // This copy must live as long as the directives are read, since they hold views into it. The
  // Draft owns its strings, so nothing refers to the copy afterwards.
  const std::string text = core::decode_utf8_lossy(raw_text);
  Draft draft;
  if (Refusal refused = read_lines(text, draft)) return err(std::move(*refused));
  if (Refusal refused = check_complete(draft)) return err(std::move(*refused));

  auto validation = validate_awg_config(draft.obfuscation, *draft.endpoint);
  if (!validation) return err(std::move(validation.error()));
  // Warnings are logged and do not stop the profile from loading.
  for (const auto& warning : validation.value()) {
    core::log_warn("AWG config validation: {}", shown(warning));
  }

  AwgConfig config;
  // The endpoint is moved out of the Draft here, so the code below reads config.endpoint.
  config.endpoint = std::move(*draft.endpoint);
  config.private_key = *draft.private_key;
  // Derived from the private key; the profile has no directive for the engine's own public key.
  config.public_key = x25519_public_key(config.private_key.bytes());
  config.peer_public_key = *draft.peer_public_key;
  config.preshared_key = draft.preshared_key;
  config.obfuscation = std::move(draft.obfuscation);
  config.persistent_keepalive = draft.persistent_keepalive;
  config.mtu = draft.mtu;
  config.ipv4_address = *draft.ipv4;
  config.ipv6_address = draft.ipv6;

  // Either sign is enough, the peer's key or the endpoint's host. The result steers the warning,
  // the default name and the default fallbacks below.
  const bool warp = is_warp_peer_key(config.peer_public_key) || is_warp_endpoint_host(config.endpoint);
  // Missing reserved bytes only cause a warning; the profile is still returned.
  if (warp && !config.obfuscation.reserved) {
    core::log_warn(
        "AWG parse_ini: Cloudflare WARP peer specified without Reserved client_id (3 bytes). "
        "Handshake may be dropped by Cloudflare border routers.");
  }
  if (!draft.profile_name.empty()) {
    config.profile_name = std::move(draft.profile_name);
  } else if (warp) {
    config.profile_name = std::string(kWarpProfileName);
  } else {
    config.profile_name = fmt::format("Custom AWG ({})", config.endpoint);
  }
  // Fallbacks listed in the profile replace the built-in WARP ones; the two lists are not merged.
  // Without either, the field keeps its initial value.
  if (!draft.fallbacks.empty()) {
    config.fallback_endpoints = std::move(draft.fallbacks);
  } else if (warp) {
    config.fallback_endpoints = warp_fallback_endpoints();
  }
  if (draft.timer_set) config.timers = draft.timers;
  return config;
}

std::optional<std::string> load_awg_config_ini(std::string_view text) {
  // Parsing is finished before the shared config is opened for writing, so a refused text leaves
  // it untouched.
  auto parsed = parse_ini(text);
  if (!parsed) return std::move(parsed.error());
  awg_config().write([&](AwgConfig& config) {
    config = std::move(parsed.value());
    // Bound after the assignment, so the log line reports the installed values. No key material is
    // among them.
    const AwgObfuscation& o = config.obfuscation;
    core::log_line(
        fmt::format("AWG config loaded from INI: profile='{}', endpoint={}, ipv4={}, fallbacks={}, Jc={}, "
                    "S1={}, S2={}, H1={}",
                    shown(config.profile_name), shown(config.endpoint), format_ipv4(config.ipv4_address),
                    config.fallback_endpoints.size(), o.jc, o.s1, o.s2, o.h1));
    note_profile_written();
  });
  // Comes after the write call has returned, so the new profile is already in place when the
  // tunnel is dropped.
  profile_effects_slot().get().drop_tunnel_for_new_profile();
  return std::nullopt;
}

}  // namespace zelpor::awg
