// Native tests of the panel's platform-neutral rules: field checks, the
// engine command line and its quoting, the tg:// links, the settings values
// and the secret.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "pure/launch.h"
#include "pure/links.h"
#include "pure/settings_map.h"
#include "pure/text.h"
#include "pure/texts.h"

namespace zelpor::panel {
namespace {

// Windows argument splitting for the arguments after the program name, as
// the C runtime documents it.
std::vector<std::wstring> split_windows_arguments(std::wstring_view line) {
  std::vector<std::wstring> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes; a quote that is never closed runs to the end
    // of the line.
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      // What a run of backslashes means depends on the character after it, so the run is counted
      // before anything is appended.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == L'"') {
        // Before a quote, two backslashes stand for one. An odd one left over makes the quote
        // literal; otherwise the quote opens or closes a quoted part and is not copied. Three
        // backslashes and a quote give 3 / 2 = 1 backslash and a literal quote.
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        // Backslashes with no quote after them are literal. The bounds are tested again because
        // the run may have ended the line, and an unquoted blank is left for the outer loop as the
        // separator.
        arg.append(backslashes, L'\\');
        if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) arg.push_back(line[i++]);
      }
    }
    // Added even when empty, so that a bare pair of quotes yields one empty argument.
    args.push_back(arg);
  }
  return args;
}

// Already in normal form, lower case with the dd prefix, so it also serves as the expected output
// for other spellings of the same secret.
const std::wstring GOOD_SECRET = L"dd0123456789abcdef0123456789abcdef";

PanelFields mtproto_fields() {
  PanelFields f;
  f.protocol = Protocol::MTProto;
  f.port = L"1443";
  f.secret = GOOD_SECRET;
  return f;
}

// Sets no secret, because the field checks look at it for MTProto only.
PanelFields socks5_fields() {
  PanelFields f;
  f.protocol = Protocol::Socks5;
  f.port = L"10808";
  return f;
}

TEST(PanelText, TrimCopyDropsBlanksTabsAndLineBreaksOnly) {
  EXPECT_EQ(trim_copy(L" \t\r\n a b \n\t"), L"a b");
  EXPECT_EQ(trim_copy(L" \t\r\n"), L"");
  EXPECT_EQ(trim_copy(L""), L"");
  // Vertical tab and form feed are outside the trimmed set, so they survive at both ends.
  EXPECT_EQ(trim_copy(L"\va\f"), L"\va\f");
}

TEST(PanelText, LeadingNumberReadsLikeWcstol) {
  // Leading blanks and a sign are accepted, reading stops at the first character that is not a
  // digit, and text without a leading number gives 0. Values out of range are held to the 32-bit
  // limits, the range of long on Windows, even where long is wider.
  const std::vector<std::pair<std::wstring, std::int64_t>> cases = {
      {L"1443", 1443},
      {L"80x", 80},
      {L"x80", 0},
      {L"", 0},
      {L"-5", -5},
      {L"+80", 80},
      {L"  12", 12},
      {L"0080", 80},
      {L"99999999999999999999", 2147483647},
      {L"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& [text, number] : cases)
    EXPECT_EQ(leading_number(text), number) << std::string(text.begin(), text.end());
}

TEST(PanelText, Utf8RoundTripsCyrillicAndReplacesBrokenBytes) {
  // The emoji lies above U+FFFF, so with a 16-bit wchar_t it is a surrogate pair that must become
  // one four-byte sequence, not two three-byte ones.
  const std::wstring login = L"Пользователь ü 😀";
  EXPECT_EQ(to_utf8(login), "Пользователь ü 😀");
  EXPECT_EQ(from_utf8(to_utf8(login)), login);
  // A lead byte with nothing after it becomes one U+FFFD. The three bytes and the two bytes below
  // also collapse to one mark each, and the z after them is kept.
  EXPECT_EQ(from_utf8("a\xC3"), L"a\uFFFD");
  EXPECT_EQ(from_utf8("\xED\xA0\x80"), L"\uFFFD");  // an encoded surrogate
  EXPECT_EQ(from_utf8("\xC0\xAFz"), L"\uFFFDz");    // an overlong slash
}

TEST(PanelText, Base64EncodesAndDecodesStrictly) {
  const std::vector<std::pair<std::string, std::wstring>> cases = {
      {"", L""},        {"f", L"Zg=="},        {"fo", L"Zm8="},
      {"foo", L"Zm9v"}, {"foob", L"Zm9vYg=="}, {"\xff\xfe", L"//4="},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes);
  }
  // Refused are padding of the wrong length, data after padding, a blank inside and characters
  // outside the alphabet. The failure message leaves the value out.
  for (const wchar_t* bad : {L"Zg=", L"Z===", L"Zg==Zg==", L"Zm 9v", L"hunter2!", L"пароль1"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << "accepted a malformed value";
  }
}

TEST(PanelText, DirectoryOfCutsAtTheLastSeparator) {
  EXPECT_EQ(directory_of(L"C:\\Program Files\\Zelpor\\ZelporTGProxy.exe"), L"C:\\Program Files\\Zelpor");
  EXPECT_EQ(directory_of(L"Z:/tmp/app\\x.exe"), L"Z:/tmp/app");
  // Without a separator the name comes back whole, not as an empty string.
  EXPECT_EQ(directory_of(L"x.exe"), L"x.exe");
}

TEST(PanelSecret, NormalisationTable) {
  const std::wstring hex32 = L"0123456789abcdef0123456789abcdef";
  // Blanks and hyphens are dropped, letters lowered, and one leading dd or ee removed. Exactly 32
  // hex digits must remain, and dd is put in front of them. An empty result means that the field
  // holds no valid secret.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"dd" + hex32, L"dd" + hex32},
      {L"ee" + hex32, L"dd" + hex32},
      {L"DD0123456789ABCDEF0123456789ABCDEF", L"dd" + hex32},
      {L"  dd 0123-4567-89ab-cdef 0123 4567 89ab cdef\t", L"dd" + hex32},
      {hex32, L"dd" + hex32},
      {L"dd0123456789abcdef0123456789abcd", L""},  // 32 digits that begin with dd: 30 remain
      {L"ee0123456789abcdef0123456789abcd", L""},
      {L"0123456789abcdef0123456789abcdef01", L""},  // 34 digits, no prefix
      {L"dddd" + hex32, L""},                        // the prefix drops once
      {L"", L""},
      {L"xyz", L""},
  };
  for (const auto& [field, normalised] : cases) {
    EXPECT_EQ(normalize_secret(field), normalised) << std::string(field.begin(), field.end());
  }
}

TEST(PanelSecret, GeneratedSecretIsDdAndLowerHexOfTheBytes) {
  // Each byte must give two digits, so 0x0a becomes 0a; without the leading zero the 16 bytes
  // would not make the 32 digits that normalize_secret requires.
  const std::array<std::uint8_t, SECRET_RANDOM_BYTES> bytes = {
      0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8, 0x09};
  const std::wstring secret = secret_from_random(bytes);
  EXPECT_EQ(secret, L"dd61097bdf54125a59d1b50f572364fb20");
  EXPECT_EQ(normalize_secret(secret), secret);
  EXPECT_EQ(secret_from_random(std::array<std::uint8_t, SECRET_RANDOM_BYTES>{}),
            L"dd" + std::wstring(32, L'0'));
}

TEST(PanelQuoting, ArgumentTable) {
  // The value is quoted even when it has no blanks. Backslashes need doubling only where a quote
  // follows, and the closing quote counts: a single backslash at the end would escape it and leave
  // the argument open.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"1443", L"\"1443\""},
      {L"C:\\Program Files\\Zelpor\\zelpor-proxy-host.exe",
       L"\"C:\\Program Files\\Zelpor\\zelpor-proxy-host.exe\""},
      {L"", L"\"\""},
      {L"pa\"ss", L"\"pa\\\"ss\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},        // one backslash before a quote: 3 and the quote
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},  // two backslashes before a quote: 5 and the quote
      {L"end\\", L"\"end\\\\\""},            // a trailing backslash doubles
      {L"end\\\\", L"\"end\\\\\\\\\""},
      {L"mid\\dle", L"\"mid\\dle\""},  // backslashes elsewhere stay
      {L" пароль ", L"\" пароль \""},
  };
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(quote_argument(value), quoted);
    // Splitting the text again checks what the started program would receive, not just the
    // spelling.
    const auto split = split_windows_arguments(quoted);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0], value);
  }
}

struct CheckCase {
  const char* name;
  PanelFields fields;
  std::optional<Refusal> refusal;
};

TEST(PanelValidation, FieldChecksInOrder) {
  // Takes the fields by value, so each case changes its own copy.
  auto with = [](PanelFields f, auto change) {
    change(f);
    return f;
  };
  // The checks run in the order port, secret, worker, and the first failure is the one reported.
  // The port is judged by its leading number, so 80x counts as 80. The secret matters for MTProto
  // only, the worker for both protocols. A login without a password passes here;
  // engine_command_line refuses it later.
  const std::vector<CheckCase> cases = {
      {"good mtproto", mtproto_fields(), std::nullopt},
      {"good socks5", socks5_fields(), std::nullopt},
      {"empty port", with(mtproto_fields(), [](auto& f) { f.port = L""; }), Refusal::BadPort},
      {"blank port", with(mtproto_fields(), [](auto& f) { f.port = L"  \t"; }), Refusal::BadPort},
      {"port 0", with(mtproto_fields(), [](auto& f) { f.port = L"0"; }), Refusal::BadPort},
      {"port 70000", with(mtproto_fields(), [](auto& f) { f.port = L"70000"; }), Refusal::BadPort},
      {"port 65536", with(mtproto_fields(), [](auto& f) { f.port = L"65536"; }), Refusal::BadPort},
      {"port -1", with(mtproto_fields(), [](auto& f) { f.port = L"-1"; }), Refusal::BadPort},
      {"port letters", with(mtproto_fields(), [](auto& f) { f.port = L"abc"; }), Refusal::BadPort},
      {"port 65535", with(mtproto_fields(), [](auto& f) { f.port = L"65535"; }), std::nullopt},
      {"port 1", with(mtproto_fields(), [](auto& f) { f.port = L" 1 "; }), std::nullopt},
      {"port 80x passes", with(mtproto_fields(), [](auto& f) { f.port = L"80x"; }), std::nullopt},
      {"port before secret", with(mtproto_fields(), [](auto& f) { f.port = L"0", f.secret = L"x"; }),
       Refusal::BadPort},
      {"bad secret", with(mtproto_fields(), [](auto& f) { f.secret = L"dd1234"; }), Refusal::BadSecret},
      {"empty secret", with(mtproto_fields(), [](auto& f) { f.secret = L""; }), Refusal::BadSecret},
      {"secret ignored for socks5", with(socks5_fields(), [](auto& f) { f.secret = L"x"; }), std::nullopt},
      {"secret before worker", with(mtproto_fields(), [](auto& f) { f.secret = L"", f.worker = L"a/b"; }),
       Refusal::BadSecret},
      {"worker scheme", with(mtproto_fields(), [](auto& f) { f.worker = L"https://w.example"; }),
       Refusal::BadWorker},
      {"worker path", with(socks5_fields(), [](auto& f) { f.worker = L"w.example/path"; }),
       Refusal::BadWorker},
      {"worker query passes", with(mtproto_fields(), [](auto& f) { f.worker = L" w.example?x y "; }),
       std::nullopt},
      {"half credentials pass the field checks", with(socks5_fields(), [](auto& f) { f.login = L"u"; }),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_fields(c.fields), c.refusal) << c.name;
}

TEST(PanelValidation, RefusalTextsAndIcons) {
  EXPECT_EQ(refusal_text(Refusal::BadPort), L"Укажите порт от 1 до 65535.");
  EXPECT_EQ(refusal_text(Refusal::BadSecret), L"MTProto Secret должен содержать 32 hex-символа после dd/ee.");
  EXPECT_EQ(refusal_text(Refusal::BadWorker), L"Worker укажите только как домен, без https:// и пути.");
  EXPECT_EQ(refusal_text(Refusal::EngineMissing), L"Не найден zelpor-proxy-host.exe рядом с приложением.");
  EXPECT_EQ(refusal_text(Refusal::HalfCredentials),
            L"Для SOCKS5 задайте и логин, и пароль — или очистите оба поля.");
  EXPECT_EQ(refusal_text(Refusal::NoSecretForLink), L"Сначала задайте корректный MTProto Secret.");
  // A missing engine gets the error icon, while the two refusals below, which the user can correct
  // in the fields, get a warning.
  EXPECT_EQ(refusal_icon(Refusal::EngineMissing), MessageIcon::Error);
  EXPECT_EQ(refusal_icon(Refusal::BadPort), MessageIcon::Warning);
  EXPECT_EQ(refusal_icon(Refusal::HalfCredentials), MessageIcon::Warning);
}

const std::wstring EXE = L"C:\\Program Files\\Zelpor\\zelpor-proxy-host.exe";
const std::wstring CACHE = L"C:\\Users\\Юля\\AppData\\Roaming\\ZelporTGProxy\\cache";
// The quotes in HEAD and CACHE_ARG are written out by hand, so the expected lines do not depend on
// quote_argument.
const std::wstring HEAD = L"\"C:\\Program Files\\Zelpor\\zelpor-proxy-host.exe\" start --mode ";
const std::wstring CACHE_ARG = L" --cache-dir \"C:\\Users\\Юля\\AppData\\Roaming\\ZelporTGProxy\\cache\"";

TEST(PanelCommandLine, MtprotoWithTlsAndWorker) {
  PanelFields f = mtproto_fields();
  f.port = L" 80x ";
  f.secret = L"EE0123456789ABCDEF0123456789ABCDEF";
  f.faketls = true;
  f.worker = L"  my.worker.example ";
  f.login = L"ignored";
  f.password = L"ignored";
  // The port is trimmed but not reduced to its number. The secret is normalised and can stand
  // without quotes because it holds only hex digits. Login and password are left out for MTProto.
  EXPECT_EQ(std::get<std::wstring>(engine_command_line(f, EXE, CACHE)),
            HEAD + L"mtproto --bind 127.0.0.1 --port \"80x\"" + CACHE_ARG + L" --secret " + GOOD_SECRET +
                L" --tls --worker \"my.worker.example\"");
}

TEST(PanelCommandLine, MtprotoPlain) {
  EXPECT_EQ(std::get<std::wstring>(engine_command_line(mtproto_fields(), EXE, CACHE)),
            HEAD + L"mtproto --bind 127.0.0.1 --port \"1443\"" + CACHE_ARG + L" --secret " + GOOD_SECRET);
}

TEST(PanelCommandLine, Socks5CredentialsKeepThePasswordAsTyped) {
  PanelFields f = socks5_fields();
  f.login = L"  Пользователь ";
  f.password = L" pa\"ss\\ ";
  f.faketls = true;  // MTProto only
  f.worker = L"w\"x\\";
  const auto line = std::get<std::wstring>(engine_command_line(f, EXE, CACHE));
  // The login is trimmed and the password is not, since blanks can belong to it. The backslash in
  // the password comes before a blank and stays single; the one that ends the worker is doubled.
  EXPECT_EQ(line, HEAD + L"socks5 --bind 127.0.0.1 --port \"10808\"" + CACHE_ARG +
                      L" --username \"Пользователь\" --password \" pa\\\"ss\\ \" --worker \"w\\\"x\\\\\"");
  // Windows splits the program name by simpler rules than the arguments. This path has no inner
  // quote and no backslash before its closing quote, so both ways give the same text.
  const auto args = split_windows_arguments(line);
  const std::vector<std::wstring> expected = {
      EXE,           L"start",      L"--mode",      L"socks5", L"--bind",     L"127.0.0.1",
      L"--port",     L"10808",      L"--cache-dir", CACHE,     L"--username", L"Пользователь",
      L"--password", L" pa\"ss\\ ", L"--worker",    L"w\"x\\"};
  EXPECT_EQ(args, expected);
}

TEST(PanelCommandLine, Socks5WithoutCredentialsAddsNothing) {
  EXPECT_EQ(std::get<std::wstring>(engine_command_line(socks5_fields(), EXE, CACHE)),
            HEAD + L"socks5 --bind 127.0.0.1 --port \"10808\"" + CACHE_ARG);
}

TEST(PanelCommandLine, Socks5HalfCredentialsAreRefused) {
  PanelFields login_only = socks5_fields();
  login_only.login = L"user";
  PanelFields password_only = socks5_fields();
  password_only.password = L"secret";
  // The login is trimmed before the two halves are compared, so blanks alone count as no login.
  PanelFields blank_login = socks5_fields();
  blank_login.login = L"   ";
  blank_login.password = L"secret";
  PanelFields blank_password = socks5_fields();
  blank_password.login = L"user";
  blank_password.password = L" ";  // a blank password is a password
  for (const auto& f : {login_only, password_only, blank_login}) {
    EXPECT_EQ(std::get<Refusal>(engine_command_line(f, EXE, CACHE)), Refusal::HalfCredentials);
  }
  EXPECT_TRUE(std::holds_alternative<std::wstring>(engine_command_line(blank_password, EXE, CACHE)));
}

TEST(PanelLinks, PercentEncodingTable) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"AZaz09-._~", L"AZaz09-._~"},  {L"a b&c=d?e#f/g", L"a%20b%26c%3Dd%3Fe%23f%2Fg"},
      {L"p@ss+%", L"p%40ss%2B%25"},    {L"ü", L"%C3%BC"},
      {L"Юля", L"%D0%AE%D0%BB%D1%8F"}, {L"", L""},
  };
  // Letters, digits and -._~ stay as they are. Other characters are written as their UTF-8 bytes
  // in upper-case hex, so ü takes two escapes and a blank is %20, not a plus.
  for (const auto& [value, encoded] : cases) EXPECT_EQ(percent_encode(value), encoded);
}

TEST(PanelLinks, MtprotoLink) {
  PanelFields f = mtproto_fields();
  f.port = L" 1443 ";
  f.secret = L"EE0123456789ABCDEF0123456789ABCDEF";
  // The link carries the normalised secret, the same value that engine_command_line passes to the
  // engine for these fields.
  EXPECT_EQ(std::get<std::wstring>(tg_link(f)),
            L"tg://proxy?server=127.0.0.1&port=1443&secret=" + GOOD_SECRET);
  f.secret = L"dd1234";
  // For the same secret check_fields reports BadSecret; the link has a refusal of its own and so
  // its own text.
  EXPECT_EQ(std::get<Refusal>(tg_link(f)), Refusal::NoSecretForLink);
}

TEST(PanelLinks, Socks5LinkCarriesTheEnginesPassword) {
  PanelFields f = socks5_fields();
  // Empty credentials keep their keys in the link, whereas on the command line the options
  // disappear.
  EXPECT_EQ(std::get<std::wstring>(tg_link(f)), L"tg://socks?server=127.0.0.1&port=10808&user=&pass=");
  f.login = L" us er& ";
  f.password = L" p@ss=ü ";
  f.secret = L"invalid";  // not looked at
  // The login is trimmed and the password keeps its outer blanks as %20, just as on the command
  // line. Trimming it here would give a password other than the one the engine was started with.
  EXPECT_EQ(std::get<std::wstring>(tg_link(f)),
            L"tg://socks?server=127.0.0.1&port=10808&user=us%20er%26&pass=%20p%40ss%3D%C3%BC%20");
}

TEST(PanelSettings, ValueMapping) {
  EXPECT_EQ(protocol_from_setting(L"socks5"), Protocol::Socks5);
  // The match is exact, so letter case and a trailing blank matter, and unknown values fall back
  // to MTProto.
  for (const wchar_t* other : {L"mtproto", L"SOCKS5", L"Socks5", L"socks5 ", L"", L"x"}) {
    EXPECT_EQ(protocol_from_setting(other), Protocol::MTProto);
  }
  EXPECT_EQ(protocol_setting(Protocol::Socks5), L"socks5");
  EXPECT_EQ(protocol_setting(Protocol::MTProto), L"mtproto");
  EXPECT_EQ(default_port(Protocol::MTProto), L"1443");
  EXPECT_EQ(default_port(Protocol::Socks5), L"10808");
  EXPECT_TRUE(tls_from_setting(L"1"));
  // The setting is compared as text, not read as a number, so 01 leaves TLS off.
  for (const wchar_t* other : {L"0", L"01", L"true", L" 1", L""}) EXPECT_FALSE(tls_from_setting(other));
  EXPECT_EQ(tls_setting(true), L"1");
  EXPECT_EQ(tls_setting(false), L"0");
  EXPECT_EQ(hint_text(Protocol::MTProto), texts::HINT_MTPROTO);
  EXPECT_EQ(hint_text(Protocol::Socks5), texts::HINT_SOCKS5);
}

TEST(PanelSettings, PasswordBytesAreUtf8) {
  // The Cyrillic letter takes two bytes, D0 BF, and the trailing blank is kept in both directions,
  // as a password is used the way it was typed.
  const std::vector<std::uint8_t> expected = {0xD0, 0xBF, 'a', ' '};
  EXPECT_EQ(password_bytes(L"пa "), expected);
  EXPECT_EQ(password_from_bytes(expected), L"пa ");
  EXPECT_TRUE(password_bytes(L"").empty());
}

TEST(PanelStatus, ActiveStatusJoinsProtocolAndTrimmedPort) {
  // The port is trimmed here as well, so the status shows the same text that the engine receives.
  EXPECT_EQ(active_status(Protocol::MTProto, L" 1443 "), L"MTProto активен на 127.0.0.1:1443");
  EXPECT_EQ(active_status(Protocol::Socks5, L"10808"), L"SOCKS5 активен на 127.0.0.1:10808");
}

}  // namespace
}  // namespace zelpor::panel
