// Start, check and stop the engine process; copy the tg:// link.
#include <cstring>
#include <variant>

#include "panel.h"
#include "pure/links.h"
#include "pure/texts.h"

namespace zelpor::panel {
namespace {

// Each name begins with a backslash because it is appended straight to a directory path.
constexpr wchar_t ENGINE_FILE[] = L"\\zelpor-proxy-host.exe";
constexpr wchar_t CACHE_FOLDER[] = L"\\cache";

void refuse(const Panel& panel, Refusal refusal) {
  show_message(panel, refusal_text(refusal), refusal_icon(refusal));
}

bool engine_file_present(const std::wstring& exe) {
  return GetFileAttributesW(exe.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring create_cache_folder() {
  std::wstring cache = settings_directory() + CACHE_FOLDER;
  CreateDirectoryW(cache.c_str(), nullptr);  // an existing folder or a failure is passed over
  return cache;
}

// The engine hidden, without inherited handles, in the panel's folder.
bool create_engine_process(Panel& panel, std::wstring command_line, const std::wstring& directory) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Windows ignores wShowWindow unless this flag is set.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // With no application name given, Windows takes the program from the first token of the command
  // line, which engine_command_line puts in quotes. CreateProcessW may write into that buffer,
  // hence the string taken by value and passed through data().
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      directory.c_str(), &startup, &info)) {
    return false;
  }
  // From here the panel owns both handles, until release_engine_handles closes them.
  panel.engine.info = info;
  return true;
}

// Closing the handles does not end the process. Clearing info makes held() false, which keeps
// later calls from using or closing the same handles again.
void release_engine_handles(Panel& panel) {
  CloseHandle(panel.engine.info.hThread);
  CloseHandle(panel.engine.info.hProcess);
  panel.engine.info = {};
}

bool put_on_clipboard(const Panel& panel, const std::wstring& text) {
  if (!OpenClipboard(panel.window)) return false;
  EmptyClipboard();
  // CF_UNICODETEXT needs the closing zero, so it is counted in: a link of 40 characters takes 82
  // bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  bool placed = false;
  if (memory) {
    if (void* target = GlobalLock(memory)) {
      std::memcpy(target, text.c_str(), bytes);
      GlobalUnlock(memory);
      placed = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    }
    // Once SetClipboardData succeeds the system owns the memory, so it is freed here only when it
    // was not handed over.
    if (!placed) GlobalFree(memory);
  }
  CloseClipboard();
  return placed;
}

}  // namespace

void start_engine(Panel& panel) {
  if (panel.engine_running) return;
  const PanelFields fields = read_fields(panel);
  if (const auto refusal = check_fields(fields)) return refuse(panel, *refusal);

  const std::wstring directory = exe_directory();
  const std::wstring exe = directory + ENGINE_FILE;
  if (!engine_file_present(exe)) return refuse(panel, Refusal::EngineMissing);
  const std::wstring cache = create_cache_folder();

  auto command_line = engine_command_line(fields, exe, cache);
  if (const auto* refusal = std::get_if<Refusal>(&command_line)) return refuse(panel, *refusal);
  if (!create_engine_process(panel, std::move(std::get<std::wstring>(command_line)), directory)) {
    show_message(panel, texts::ERROR_ENGINE_NOT_STARTED, MessageIcon::Error);
    return;
  }
  // Settings are saved only once the process exists, so a refused or failed start leaves the
  // stored ones as they were.
  save_settings(panel);
  set_status(panel, texts::STATUS_CHECKING, false);
  // A created process may still exit at once, for example on a port it cannot bind, so success is
  // reported only after check_engine_started finds it alive.
  SetTimer(panel.window, ENGINE_CHECK_TIMER, ENGINE_CHECK_DELAY_MS, nullptr);
  set_engine_buttons(panel, true);
}

void check_engine_started(Panel& panel) {
  // SetTimer keeps firing until it is killed, and one check per start is enough.
  KillTimer(panel.window, ENGINE_CHECK_TIMER);
  // KillTimer does not remove a timer message already queued, so a tick can still arrive after
  // stop_engine has released the engine.
  if (!panel.engine.held()) return;
  // A zero wait only polls: WAIT_TIMEOUT means the process has not ended.
  if (WaitForSingleObject(panel.engine.info.hProcess, 0) == WAIT_TIMEOUT) {
    panel.engine_running = true;
    set_status(panel, active_status(selected_protocol(panel), window_text(panel.port)), true);
    return;
  }
  DWORD exit_code = 0;
  GetExitCodeProcess(panel.engine.info.hProcess, &exit_code);
  release_engine_handles(panel);
  set_engine_buttons(panel, false);
  set_status(panel, texts::STATUS_START_FAILED, false);
  show_message(panel, texts::ERROR_ENGINE_EXITED, MessageIcon::Error);
}

// Also works during the start check or with no engine held. The process is ended before its handle
// is closed, and the timer is killed so that a pending check does not run against a stopped
// engine.
void stop_engine(Panel& panel) {
  if (panel.engine.held()) {
    TerminateProcess(panel.engine.info.hProcess, 0);
    release_engine_handles(panel);
  }
  KillTimer(panel.window, ENGINE_CHECK_TIMER);
  panel.engine_running = false;
  set_engine_buttons(panel, false);
  set_status(panel, texts::STATUS_STOPPED, false);
}

void copy_tg_link(Panel& panel) {
  const auto link = tg_link(read_fields(panel));
  if (const auto* refusal = std::get_if<Refusal>(&link)) return refuse(panel, *refusal);
  // If the clipboard cannot be opened or filled, the status line stays as it was.
  if (!put_on_clipboard(panel, std::get<std::wstring>(link))) return;
  set_status(panel, texts::STATUS_LINK_COPIED, true);
}

}  // namespace zelpor::panel
