// What the Start button checks and the engine command line it writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelpor::panel {

enum class Protocol { MTProto, Socks5 };

// The fields of the window as typed.
struct PanelFields {
  Protocol protocol = Protocol::MTProto;
  std::wstring port;
  std::wstring secret;
  std::wstring worker;
  std::wstring login;
  std::wstring password;
  bool faketls = false;
};

// Why Start (or the copy button) refuses, in the order Start checks.
enum class Refusal { BadPort, BadSecret, BadWorker, EngineMissing, HalfCredentials, NoSecretForLink };

enum class MessageIcon { Warning, Error };

std::wstring_view refusal_text(Refusal refusal);
MessageIcon refusal_icon(Refusal refusal);

// The secret field as "dd" and 32 lower-case hex digits, or the empty text.
std::wstring normalize_secret(std::wstring_view field);

// One argument in standard Windows quoting: the splitter gives back the value.
std::wstring quote_argument(std::wstring_view value);

// The checks Start makes before it looks for the engine file: port, secret
// (MTProto only), worker, in that order.
std::optional<Refusal> check_fields(const PanelFields& fields);

// The engine command line for fields that passed `check_fields`; refuses
// SOCKS5 credentials of which only one is given.
std::variant<std::wstring, Refusal> engine_command_line(const PanelFields& fields,
                                                        std::wstring_view engine_exe,
                                                        std::wstring_view cache_dir);

// "MTProto" or "SOCKS5" + " активен на 127.0.0.1:" + the trimmed port.
std::wstring active_status(Protocol protocol, std::wstring_view port_field);

}  // namespace zelpor::panel
