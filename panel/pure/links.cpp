/*
 * Builds the link for the chosen protocol from the typed fields. Each value passes through
 * percent_encode, so an "&" or "=" in a password cannot break the query apart. Port, login and
 * secret are trimmed or normalized just as engine_command_line does it, which keeps link and
 * engine in step.
 */
#include "links.h"

#include "text.h"

namespace zelpor::panel {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_query_value(std::wstring& link, std::wstring_view key, std::wstring_view value) {
  link += key;
  link += L'=';
  link += percent_encode(value);
}

}  // namespace

std::wstring percent_encode(std::wstring_view value) {
  constexpr wchar_t HEX[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(value.size());
  for (char byte : to_utf8(value)) {
    // char may be signed; without the cast a byte such as 0xC3 could turn negative and index
    // outside HEX. As unsigned it gives %C3.
    const auto c = static_cast<unsigned char>(byte);
    if (is_unreserved(c)) {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      out.push_back(L'%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0F]);
    }
  }
  return out;
}

std::variant<std::wstring, Refusal> tg_link(const PanelFields& fields) {
  const std::wstring port = trim_copy(fields.port);
  std::wstring link;
  if (fields.protocol == Protocol::Socks5) {
    link = L"tg://socks?";
    append_query_value(link, L"server", L"127.0.0.1");
    // += returns the link itself, so the separator is added before the key is appended to the same
    // string.
    append_query_value(link += L'&', L"port", port);
    append_query_value(link += L'&', L"user", trim_copy(fields.login));
    append_query_value(link += L'&', L"pass", fields.password);
    return link;
  }
  const std::wstring secret = normalize_secret(fields.secret);
  // copy_tg_link does not run check_fields, so a bad secret has to be caught here.
  if (secret.empty()) return Refusal::NoSecretForLink;
  link = L"tg://proxy?";
  append_query_value(link, L"server", L"127.0.0.1");
  append_query_value(link += L'&', L"port", port);
  append_query_value(link += L'&', L"secret", secret);
  return link;
}

}  // namespace zelpor::panel
