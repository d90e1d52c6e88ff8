// The control panel's one window: its handles, fonts, brushes, the engine it
// started, and the functions the window procedure calls. One Panel lives in
// panel_main for the life of the program; the window keeps a pointer to it.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

#include "pure/launch.h"

namespace zelpor::panel {

enum ControlId : int {
  ID_PROTOCOL = 101,
  ID_PORT = 102,
  ID_SECRET = 103,
  ID_WORKER = 104,
  ID_LOGIN = 105,
  ID_PASSWORD = 106,
  ID_FAKETLS = 107,
  ID_START = 108,
  ID_STOP = 109,
  ID_COPY_LINK = 110,
};

inline constexpr UINT_PTR ENGINE_CHECK_TIMER = 1;
inline constexpr UINT ENGINE_CHECK_DELAY_MS = 700;

// The started engine's process; empty while none is held.
struct EngineProcess {
  PROCESS_INFORMATION info{};
  bool held() const { return info.hProcess != nullptr; }
};

struct Panel {
  HINSTANCE instance = nullptr;
  std::wstring settings_path;

  HWND window = nullptr;
  HWND protocol = nullptr;
  HWND port = nullptr;
  HWND secret = nullptr;
  HWND worker = nullptr;
  HWND login = nullptr;
  HWND password = nullptr;
  HWND faketls = nullptr;
  HWND start = nullptr;
  HWND stop = nullptr;
  HWND copy_link = nullptr;
  HWND status = nullptr;
  HWND hint = nullptr;

  HFONT body_font = nullptr;
  HFONT heading_font = nullptr;
  HFONT mono_font = nullptr;
  HBRUSH window_brush = nullptr;
  HBRUSH edit_brush = nullptr;

  EngineProcess engine;
  bool engine_running = false;
};

// Window (window.cpp).
Protocol selected_protocol(const Panel& panel);
PanelFields read_fields(const Panel& panel);
void apply_protocol_choice(Panel& panel, bool reset_port);
std::wstring window_text(HWND control);
void set_status(Panel& panel, std::wstring_view text, bool success);
void show_message(const Panel& panel, std::wstring_view text, MessageIcon icon);
void set_engine_buttons(Panel& panel, bool engine_started);

// Settings and paths (settings.cpp).
std::wstring exe_directory();
std::wstring settings_directory();
std::wstring get_proxy_setting(const Panel& panel, const wchar_t* key, std::wstring_view fallback);
void load_settings(Panel& panel);
void save_settings(const Panel& panel);

// Engine launcher and links (launcher.cpp).
void start_engine(Panel& panel);
void check_engine_started(Panel& panel);
void stop_engine(Panel& panel);
void copy_tg_link(Panel& panel);

}  // namespace zelpor::panel
