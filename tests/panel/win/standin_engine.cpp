// A stand-in for the engine program, for the panel's tests under wine. It
// appends what it was started with to engine-launches.txt beside itself and
// then stays alive, or exits at once when standin-behaviour.txt beside it
// says "exit".
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "json_line.h"

namespace {

// Records how the process was launched as one JSON line, then exits with code 2 or sleeps until it
// is ended from outside. wmain first finds the directory of its own executable, because the
// behaviour file and the launch log are both located there and not in the current directory, which
// is recorded separately. The exit choice is read before the record is built, so the record can
// include it.
std::wstring own_directory() {
  wchar_t path[MAX_PATH * 4];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring current_directory() {
  wchar_t dir[MAX_PATH * 4];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, dir);
  return std::wstring(dir, n);
}

std::string argv_json() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string out = "[";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ',';
    out += panel_test::json_string(argv[i]);
  }
  // The array and its strings come as one block, so a single LocalFree releases them.
  LocalFree(argv);
  return out + "]";
}

void append_line(const std::wstring& path, const std::string& line) {
  // Append access puts the line after those of earlier launches, and OPEN_ALWAYS creates the file
  // on the first one.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  const std::string text = line + "\n";
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

bool told_to_exit(const std::wstring& directory) {
  HANDLE file = CreateFileW((directory + L"\\standin-behaviour.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[16] = {};
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr);
  CloseHandle(file);
  // Only the beginning is compared, so a trailing newline does no harm.
  return std::string(buffer, read).rfind("exit", 0) == 0;
}

}  // namespace

int wmain() {
  const std::wstring directory = own_directory();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const bool exits = told_to_exit(directory);
  panel_test::JsonObject record;
  record.number("pid", GetCurrentProcessId())
      .text("command_line", GetCommandLineW())
      .raw("argv", argv_json())
      .text("cwd", current_directory())
      .number("startup_flags", startup.dwFlags)
      .number("show_window", startup.wShowWindow)
      .boolean("console_window", GetConsoleWindow() != nullptr)
      .boolean("exits", exits);
  // Written before the exit below, so a launch that ends at once still leaves its line.
  append_line(directory + L"\\engine-launches.txt", record.str());
  if (exits) return 2;
  for (;;) Sleep(3600 * 1000);
}
