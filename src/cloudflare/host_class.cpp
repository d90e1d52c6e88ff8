/*
 * Decides whether a host counts as Cloudflare's by comparing normalised text, fixed names first.
 * The host is trimmed, lower-cased and held against the service domains; only then is it reduced
 * to a domain key and compared with the keys of the Worker and the active proxy domains, under the
 * state's read lock. Lower-casing walks the UTF-8 text one code point at a time, since the C
 * library maps single wide characters.
 */
#include "cloudflare/host_class.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "core/settings.h"
#include "core/domain_key.h"
#include "core/text.h"

namespace zelpor::cf {
namespace {

// The Unicode case tables of the C library, independent of the process
// locale.
locale_t utf8_ctype() {
  // Created once and kept for the life of the process. It is null when the C library has no such
  // locale; `unicode_lower` then leaves letters outside ASCII unchanged.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

// One code point decoded at `pos`; length 0 for an invalid sequence.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// `pos` must lie inside the text, because the lead byte is read unchecked. For the bytes D0 96 the
// lead gives 0x10, and 0x10 << 6 | 0x16 is U+0416 with length 2.
Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length. It refuses overlong forms: C0 AF would decode
  // to 0x2F, which is below 0x80.
  char32_t min = 0;
  if (lead < 0x80) return {lead, 1};
  if ((lead & 0xE0) == 0xC0)
    length = 2, cp = lead & 0x1F, min = 0x80;
  else if ((lead & 0xF0) == 0xE0)
    length = 3, cp = lead & 0x0F, min = 0x800;
  else if ((lead & 0xF8) == 0xF0)
    length = 4, cp = lead & 0x07, min = 0x10000;
  else
    return {};
  // Must come before the loop, which reads the continuation bytes without a bounds check.
  if (pos + length > text.size()) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// The reverse of `decode_at`: U+0307 becomes CC 87, from 0xC0 | 0x0C and 0x80 | 0x07.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kCapitalIWithDotAbove = 0x0130;  // lower case: "i" + U+0307

// The dot keeps "notpages.dev" from matching "pages.dev", while "a.pages.dev" matches. The size
// test comes first so that the index of the dot cannot wrap below zero.
bool ends_with_subdomain_of(std::string_view text, std::string_view domain) {
  return text.size() > domain.size() && text.ends_with(domain) &&
         text[text.size() - domain.size() - 1] == '.';
}

bool is_cloudflare_service_domain(std::string_view text) {
  constexpr std::array kWithSubdomain{kCloudflareMainDomain,   kCloudflareWorkersDomain,
                                      kCloudflarePagesDomain,  kCloudflareClientDomain,
                                      kCloudflareTunnelDomain, kCloudflareAccessDomain};
  constexpr std::array kByThemselves{kCloudflareMainDomain, kCloudflareWorkersDomain, kCloudflarePagesDomain};
  for (std::string_view domain : kWithSubdomain)
    if (ends_with_subdomain_of(text, domain)) return true;
  for (std::string_view domain : kByThemselves)
    if (text == domain) return true;
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = utf8_ctype();
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    if (d.length == 0) {
      // Only one byte is skipped, so a valid sequence right after a broken one is still decoded.
      out.push_back(text[pos++]);
      continue;
    }
    pos += d.length;
    // Handled apart because `towlower_l` returns one code point and this letter needs two.
    if (d.code_point == kCapitalIWithDotAbove) {
      out.push_back('i');
      append_utf8(out, 0x0307);
    } else if (d.code_point < 0x80) {
      const char c = static_cast<char>(d.code_point);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (locale != static_cast<locale_t>(nullptr)) {
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.code_point), locale)));
    } else {
      append_utf8(out, d.code_point);
    }
  }
  return out;
}

// The key must already be normalised and not empty: an empty one would match any entry that has no
// domain.
bool host_in_list(std::span<const std::string> domains, std::string_view key) {
  for (const auto& domain : domains)
    if (core::normalize_domain(domain) == key) return true;
  return false;
}

bool is_cloudflare_host(std::string_view host) {
  const std::string text = unicode_lower(core::trim_white_space(host));
  if (text.empty()) return false;
  if (is_cloudflare_service_domain(text)) return true;
  // An address literal (or anything else without a domain) has an empty
  // key, which must not match a Worker given as an address.
  const std::string key = core::normalize_domain(text);
  if (key.empty()) return false;
  // One read covers both the Worker and the list, so the answer never mixes two states.
  return core::cf_proxy_state().read([&](const core::CfProxyState& state) {
    const std::string worker(core::trim_white_space(state.custom_worker));
    if (!worker.empty() && core::normalize_domain(worker) == key) return true;
    return host_in_list(state.domains, key);
  });
}

}  // namespace zelpor::cf
