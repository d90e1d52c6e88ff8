/*
 * Judges the typed fields and turns them into the engine's command line, working on values alone
 * without touching the window. check_fields comes first, because engine_command_line does not
 * check the port, secret or worker again. Both apply the same trimming and the same
 * normalize_secret, so the text that was checked is the text that is passed on. A failure travels
 * as a Refusal, which refusal_text and refusal_icon turn into what the user sees.
 */
#include "launch.h"

#include "text.h"
#include "texts.h"

namespace zelpor::panel {
namespace {

constexpr std::int64_t PORT_MIN = 1;
constexpr std::int64_t PORT_MAX = 65535;
constexpr std::size_t SECRET_HEX_DIGITS = 32;

bool port_acceptable(std::wstring_view trimmed_port) {
  if (trimmed_port.empty()) return false;
  const auto number = leading_number(trimmed_port);
  // Both ends are allowed: 1 and 65535 pass, 0 and 65536 do not.
  return number >= PORT_MIN && number <= PORT_MAX;
}

// Takes a bare host, so "host/path" is refused. An empty field passes, because the worker is
// optional and engine_command_line then leaves the option out.
bool worker_acceptable(std::wstring_view trimmed_worker) {
  return trimmed_worker.find(L"://") == std::wstring_view::npos &&
         trimmed_worker.find(L'/') == std::wstring_view::npos;
}

// Zero marks a character that is not a hex digit. It cannot be confused with the digit L'0', whose
// character code is not zero.
wchar_t hex_digit_lower(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c;
  if (c >= L'a' && c <= L'f') return c;
  if (c >= L'A' && c <= L'F') return static_cast<wchar_t>(c - L'A' + L'a');
  return 0;
}

void append_credentials(std::wstring& line, std::wstring_view login, std::wstring_view password) {
  line += L" --username ";
  line += quote_argument(login);
  line += L" --password ";
  line += quote_argument(password);
}

}  // namespace

std::wstring_view refusal_text(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadPort:
      return texts::WARN_PORT;
    case Refusal::BadSecret:
      return texts::WARN_SECRET;
    case Refusal::BadWorker:
      return texts::WARN_WORKER;
    case Refusal::EngineMissing:
      return texts::ERROR_ENGINE_MISSING;
    case Refusal::HalfCredentials:
      return texts::WARN_CREDENTIALS;
    case Refusal::NoSecretForLink:
      return texts::WARN_LINK_SECRET;
  }
  return {};
}

MessageIcon refusal_icon(Refusal refusal) {
  return refusal == Refusal::EngineMissing ? MessageIcon::Error : MessageIcon::Warning;
}

// Characters that are not hex digits are dropped, so spaces or dashes in a pasted secret do no
// harm. "EE" and 32 digits make 34; the prefix comes off, 32 remain, and the result starts with
// "dd".
std::wstring normalize_secret(std::wstring_view field) {
  std::wstring digits;
  for (wchar_t c : trim_copy(field)) {
    if (const wchar_t d = hex_digit_lower(c)) digits.push_back(d);
  }
  std::wstring_view rest = digits;
  if (rest.starts_with(L"dd") || rest.starts_with(L"ee")) rest.remove_prefix(2);
  if (rest.size() != SECRET_HEX_DIGITS) return {};
  return L"dd" + std::wstring(rest);
}

// Backslashes are held back in a count, since their meaning depends on what follows. Before an
// ordinary character they are written as they are; before a quote they are doubled and one more
// escapes the quote, so one backslash and a quote become three backslashes and a quote. An empty
// value still gives a pair of quotes, and so stays an argument.
std::wstring quote_argument(std::wstring_view value) {
  std::wstring out;
  out.reserve(value.size() + 2);
  out.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : value) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

std::optional<Refusal> check_fields(const PanelFields& fields) {
  if (!port_acceptable(trim_copy(fields.port))) return Refusal::BadPort;
  if (fields.protocol == Protocol::MTProto && normalize_secret(fields.secret).empty())
    return Refusal::BadSecret;
  if (!worker_acceptable(trim_copy(fields.worker))) return Refusal::BadWorker;
  return std::nullopt;
}

std::variant<std::wstring, Refusal> engine_command_line(const PanelFields& fields,
                                                        std::wstring_view engine_exe,
                                                        std::wstring_view cache_dir) {
  const bool socks5 = fields.protocol == Protocol::Socks5;
  std::wstring line = quote_argument(engine_exe);
  line += L" start --mode ";
  line += socks5 ? L"socks5" : L"mtproto";
  line += L" --bind 127.0.0.1 --port ";
  line += quote_argument(trim_copy(fields.port));
  line += L" --cache-dir ";
  line += quote_argument(cache_dir);
  if (socks5) {
    const std::wstring login = trim_copy(fields.login);
    const std::wstring& password = fields.password;  // passed exactly as typed
    // True when exactly one of the two is empty. With both empty, no credentials are passed. The
    // password is not trimmed, so one made only of spaces counts as given.
    if (login.empty() != password.empty()) return Refusal::HalfCredentials;
    if (!login.empty()) append_credentials(line, login, password);
  } else {
    line += L" --secret ";
    // Needs no quotes, being only hex digits. It relies on check_fields having passed: an empty
    // result would leave --secret without its value.
    line += normalize_secret(fields.secret);
    if (fields.faketls) line += L" --tls";
  }
  const std::wstring worker = trim_copy(fields.worker);
  if (!worker.empty()) {
    line += L" --worker ";
    line += quote_argument(worker);
  }
  return line;
}

std::wstring active_status(Protocol protocol, std::wstring_view port_field) {
  std::wstring status = protocol == Protocol::Socks5 ? L"SOCKS5" : L"MTProto";
  status += texts::STATUS_ACTIVE_ON;
  status += trim_copy(port_field);
  return status;
}

}  // namespace zelpor::panel
