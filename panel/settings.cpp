// settings.ini in the per-user folder, the password's data protection, and
// the panel's own folder.

#include "panel.h"
// Windows headers that need windows.h first.
#include <bcrypt.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "pure/settings_map.h"
#include "pure/text.h"

namespace zelpor::panel {
namespace {

constexpr DWORD SETTINGS_READ_BUFFER = 1024;
constexpr DWORD MODULE_PATH_BUFFER = 260;
constexpr std::array<BYTE, 2> UTF16LE_BOM = {0xFF, 0xFE};

constexpr std::array<BYTE, 3> UTF8_BOM = {0xEF, 0xBB, 0xBF};

bool starts_with(const std::vector<BYTE>& bytes, std::span<const BYTE> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::optional<std::vector<BYTE>> read_whole_file(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<BYTE> bytes;
  std::array<BYTE, 4096> chunk{};
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) && got > 0) {
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return bytes;
}

bool write_new_file(const std::wstring& path, std::span<const BYTE> bytes) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// The text of a settings file that lacks the UTF-16LE mark, decoded as the
// private-profile reader decodes it: UTF-8 after a UTF-8 mark, otherwise
// the ANSI code page.
std::wstring decode_legacy_settings(const std::vector<BYTE>& bytes) {
  UINT code_page = CP_ACP;
  std::size_t start = 0;
  if (starts_with(bytes, UTF8_BOM)) {
    code_page = CP_UTF8;
    start = UTF8_BOM.size();
  }
  const auto* text = reinterpret_cast<const char*>(bytes.data() + start);
  const int length = static_cast<int>(bytes.size() - start);
  if (length == 0) return {};
  const int wide_length = MultiByteToWideChar(code_page, 0, text, length, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(code_page, 0, text, length, wide.data(), wide_length);
  return wide;
}

// A private-profile file is written as UTF-16 only when it already starts
// with the UTF-16LE byte-order mark: before the first write, create it so,
// or convert a file an earlier panel wrote in the ANSI code page once,
// keeping every line (replaced whole, so a failure leaves the old file).
void make_unicode_settings_file(const std::wstring& path) {
  std::vector<BYTE> converted(UTF16LE_BOM.begin(), UTF16LE_BOM.end());
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    const auto existing = read_whole_file(path);
    if (!existing || starts_with(*existing, UTF16LE_BOM)) return;
    const std::wstring text = decode_legacy_settings(*existing);
    const auto* wide_bytes = reinterpret_cast<const BYTE*>(text.data());
    converted.insert(converted.end(), wide_bytes, wide_bytes + text.size() * sizeof(wchar_t));
  }
  const std::wstring staging = path + L".new";
  if (!write_new_file(staging, converted) ||
      !MoveFileExW(staging.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(staging.c_str());
  }
}

void write_proxy_setting(const Panel& panel, const wchar_t* key, std::wstring_view value) {
  WritePrivateProfileStringW(SETTINGS_SECTION, key, std::wstring(value).c_str(), panel.settings_path.c_str());
}

// The password protected for the current user (its UTF-8 bytes), as Base64.
// An empty password is stored as an empty value.
std::wstring protect_password(std::wstring_view password) {
  if (password.empty()) return {};
  std::vector<std::uint8_t> plain = password_bytes(password);
  DATA_BLOB in{static_cast<DWORD>(plain.size()), plain.data()};
  DATA_BLOB out{};
  const BOOL protected_ok =
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  SecureZeroMemory(plain.data(), plain.size());
  if (!protected_ok) return {};
  std::wstring stored = base64_encode(std::span<const std::uint8_t>(out.pbData, out.cbData));
  LocalFree(out.pbData);
  return stored;
}

// The password back from its stored value; a value that does not decode or
// unprotect (written in clear by an earlier panel) is the password itself.
std::wstring restore_password(const std::wstring& stored) {
  if (stored.empty()) return {};
  auto protected_bytes = base64_decode(stored);
  if (!protected_bytes || protected_bytes->empty()) return stored;
  DATA_BLOB in{static_cast<DWORD>(protected_bytes->size()), protected_bytes->data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return stored;
  std::wstring password = password_from_bytes(std::span<const std::uint8_t>(out.pbData, out.cbData));
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return password;
}

std::wstring random_default_secret() {
  std::array<std::uint8_t, SECRET_RANDOM_BYTES> bytes{};
  const NTSTATUS status = BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return {};
  return secret_from_random(bytes);
}

}  // namespace

std::wstring exe_directory() {
  std::array<wchar_t, MODULE_PATH_BUFFER> path{};
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return directory_of(std::wstring_view(path.data(), length));
}

std::wstring settings_directory() {
  std::array<wchar_t, MAX_PATH> appdata{};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata.data())))
    appdata[0] = 0;
  std::wstring directory = appdata.data();
  directory += L"\\ZelporTGProxy";
  CreateDirectoryW(directory.c_str(), nullptr);
  return directory;
}

// The value of `key` in [proxy], `fallback` when missing. The buffer grows
// until the whole value fits.
std::wstring get_proxy_setting(const Panel& panel, const wchar_t* key, std::wstring_view fallback) {
  const std::wstring fallback_text(fallback);
  std::vector<wchar_t> buffer(SETTINGS_READ_BUFFER);
  while (true) {
    const DWORD length =
        GetPrivateProfileStringW(SETTINGS_SECTION, key, fallback_text.c_str(), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), panel.settings_path.c_str());
    if (length + 1 < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

void load_settings(Panel& panel) {
  const Protocol protocol = protocol_from_setting(get_proxy_setting(panel, KEY_MODE, L"mtproto"));
  SendMessageW(panel.protocol, CB_SETCURSEL, protocol == Protocol::Socks5 ? 1 : 0, 0);
  SetWindowTextW(panel.port, get_proxy_setting(panel, KEY_PORT, default_port(protocol)).c_str());
  SetWindowTextW(panel.secret, get_proxy_setting(panel, KEY_SECRET, random_default_secret()).c_str());
  SetWindowTextW(panel.worker, get_proxy_setting(panel, KEY_WORKER, L"").c_str());
  SetWindowTextW(panel.login, get_proxy_setting(panel, KEY_USER, L"").c_str());
  SetWindowTextW(panel.password, restore_password(get_proxy_setting(panel, KEY_PASS, L"")).c_str());
  const bool tls = tls_from_setting(get_proxy_setting(panel, KEY_TLS, L"0"));
  SendMessageW(panel.faketls, BM_SETCHECK, tls ? BST_CHECKED : BST_UNCHECKED, 0);
  apply_protocol_choice(panel, false);
}

void save_settings(const Panel& panel) {
  const PanelFields fields = read_fields(panel);
  make_unicode_settings_file(panel.settings_path);
  write_proxy_setting(panel, KEY_MODE, protocol_setting(fields.protocol));
  write_proxy_setting(panel, KEY_PORT, fields.port);
  write_proxy_setting(panel, KEY_SECRET, fields.secret);
  write_proxy_setting(panel, KEY_WORKER, fields.worker);
  write_proxy_setting(panel, KEY_USER, fields.login);
  write_proxy_setting(panel, KEY_PASS, protect_password(fields.password));
  write_proxy_setting(panel, KEY_TLS, tls_setting(fields.faketls));
}

}  // namespace zelpor::panel
