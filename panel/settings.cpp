// settings.ini in the per-user folder, the password's data protection, and
// the panel's own folder.

#include "panel.h"
// Windows headers that need windows.h first.
#include <bcrypt.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <array>
#include <vector>

#include "pure/settings_map.h"
#include "pure/text.h"

namespace zelpor::panel {
namespace {

constexpr DWORD SETTINGS_READ_BUFFER = 1024;
constexpr DWORD MODULE_PATH_BUFFER = 260;
constexpr std::array<BYTE, 2> UTF16LE_BOM = {0xFF, 0xFE};

// A private-profile file is written as UTF-16 only when it already starts
// with the UTF-16LE byte-order mark; create it so before the first write.
void create_unicode_settings_file(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, UTF16LE_BOM.data(), static_cast<DWORD>(UTF16LE_BOM.size()), &written, nullptr);
  CloseHandle(file);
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
  const BOOL protected_ok = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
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
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return stored;
  std::wstring password = password_from_bytes(std::span<const std::uint8_t>(out.pbData, out.cbData));
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return password;
}

std::wstring random_default_secret() {
  std::array<std::uint8_t, SECRET_RANDOM_BYTES> bytes{};
  const NTSTATUS status =
      BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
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
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata.data()))) appdata[0] = 0;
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
    const DWORD length = GetPrivateProfileStringW(SETTINGS_SECTION, key, fallback_text.c_str(), buffer.data(),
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
  create_unicode_settings_file(panel.settings_path);
  write_proxy_setting(panel, KEY_MODE, protocol_setting(fields.protocol));
  write_proxy_setting(panel, KEY_PORT, fields.port);
  write_proxy_setting(panel, KEY_SECRET, fields.secret);
  write_proxy_setting(panel, KEY_WORKER, fields.worker);
  write_proxy_setting(panel, KEY_USER, fields.login);
  write_proxy_setting(panel, KEY_PASS, protect_password(fields.password));
  write_proxy_setting(panel, KEY_TLS, tls_setting(fields.faketls));
}

}  // namespace zelpor::panel
