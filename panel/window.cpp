// The main window: entry, controls, painting, colours and the protocol
// switch.

#include "panel.h"
// Windows headers that need windows.h first.
#include <commctrl.h>
#include <dwmapi.h>

#include <array>

#include "pure/settings_map.h"
#include "pure/texts.h"

namespace zelpor::panel {
namespace {

constexpr COLORREF WINDOW_BACKGROUND = RGB(9, 14, 25);
constexpr COLORREF EDIT_BACKGROUND = RGB(23, 37, 58);
constexpr COLORREF TEXT_COLOUR = RGB(238, 244, 255);
constexpr COLORREF HEADER_BAND = RGB(10, 37, 58);
constexpr COLORREF SEPARATOR = RGB(32, 69, 92);
constexpr COLORREF SUCCESS_COLOUR = RGB(68, 220, 152);
constexpr COLORREF HINT_COLOUR = RGB(150, 169, 194);

// Outer size, frame and title bar included, because it goes to CreateWindowExW unchanged. The
// control positions below are in client coordinates, so the usable area is smaller than this.
constexpr int WINDOW_WIDTH = 710;
constexpr int WINDOW_HEIGHT = 760;
constexpr int HEADER_BAND_BOTTOM = 138;
// Lies inside the header band, whose last painted row is 137, so the band must be filled before
// the line is drawn.
constexpr int SEPARATOR_Y = 134;
constexpr int SEPARATOR_MARGIN = 36;
constexpr DWORD COMMON_CONTROL_CLASSES = 0x40FF;  // the Windows 95 and the standard classes
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE_ATTRIBUTE = 20;
// Stored in the status label's user data by set_status and read back by static_colour. A new
// window's user data is 0, so the label starts in the normal text colour.
constexpr LONG_PTR STATUS_SUCCESS = 1;

enum class FontKind { Body, Heading, Mono };

HFONT font_of(const Panel& panel, FontKind kind) {
  switch (kind) {
    case FontKind::Heading:
      return panel.heading_font;
    case FontKind::Mono:
      return panel.mono_font;
    case FontKind::Body:
      break;
  }
  return panel.body_font;
}

// A negative height asks for that character height, without the internal leading that a positive
// cell height would include.
HFONT create_font(int height, int weight, DWORD pitch, const wchar_t* face) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, pitch, face);
}

void create_fonts(Panel& panel) {
  panel.body_font = create_font(-17, FW_NORMAL, DEFAULT_PITCH, L"Segoe UI");
  panel.heading_font = create_font(-28, FW_SEMIBOLD, DEFAULT_PITCH, L"Segoe UI");
  panel.mono_font = create_font(-15, FW_NORMAL, FIXED_PITCH, L"Cascadia Mono");
}

// Clears each handle after deleting it, so a second call does nothing.
void delete_fonts(Panel& panel) {
  for (HFONT* font : {&panel.body_font, &panel.heading_font, &panel.mono_font}) {
    if (*font) DeleteObject(*font);
    *font = nullptr;
  }
}

// Needs panel.window as the parent and the fonts already created. Controls do not inherit a font
// from their parent, hence the WM_SETFONT. For a child window the menu argument carries the
// control identifier, which later arrives in WM_COMMAND.
HWND add_control(const Panel& panel, const wchar_t* window_class, const wchar_t* text, DWORD style,
                 DWORD ex_style, int id, int x, int y, int width, int height, FontKind font) {
  HWND control = CreateWindowExW(ex_style, window_class, text, WS_CHILD | WS_VISIBLE | style, x, y, width,
                                 height, panel.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 panel.instance, nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_of(panel, font)), TRUE);
  return control;
}

// A visible static text without identifier, in the given font.
HWND add_static_label(const Panel& panel, const wchar_t* text, int x, int y, int width, int height,
                      FontKind font = FontKind::Body) {
  return add_control(panel, WC_STATICW, text, 0, 0, 0, x, y, width, height, font);
}

HWND add_edit(const Panel& panel, int id, DWORD extra_style, int x, int y, int width, int height,
              FontKind font = FontKind::Body) {
  return add_control(panel, WC_EDITW, L"", WS_TABSTOP | ES_AUTOHSCROLL | extra_style, WS_EX_CLIENTEDGE, id, x,
                     y, width, height, font);
}

HWND add_button(const Panel& panel, int id, const wchar_t* text, DWORD style, int x, int y, int width,
                int height) {
  return add_control(panel, WC_BUTTONW, text, WS_TABSTOP | style, 0, id, x, y, width, height, FontKind::Body);
}

// Runs once from WM_CREATE and keeps the handles that other code reads or changes; plain labels
// are not kept. load_settings writes into these controls, so it has to come afterwards.
void create_controls(Panel& panel) {
  using namespace texts;
  add_static_label(panel, TOP_LINE, 36, 28, 360, 23);
  add_static_label(panel, TITLE, 36, 52, 560, 42, FontKind::Heading);
  add_static_label(panel, SUBTITLE, 38, 96, 560, 28);
  add_static_label(panel, LABEL_PROTOCOL, 38, 158, 170, 20);
  // The height of 160 covers the opened list as well as the closed box.
  panel.protocol = add_control(panel, WC_COMBOBOXW, L"", WS_TABSTOP | CBS_DROPDOWNLIST, 0, ID_PROTOCOL, 38,
                               180, 250, 160, FontKind::Body);
  // The order of these two entries is a contract: selected_protocol reads index 0 as MTProto, and
  // load_settings selects index 1 for SOCKS5.
  SendMessageW(panel.protocol, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(PROTOCOL_MTPROTO));
  SendMessageW(panel.protocol, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(PROTOCOL_SOCKS5));
  add_static_label(panel, LABEL_PORT, 318, 158, 190, 20);
  panel.port = add_edit(panel, ID_PORT, 0, 318, 180, 140, 30);
  add_static_label(panel, LABEL_SECRET, 38, 240, 240, 20);
  panel.secret = add_edit(panel, ID_SECRET, 0, 38, 263, 540, 30, FontKind::Mono);
  add_static_label(panel, LABEL_WORKER, 38, 322, 440, 20);
  panel.worker = add_edit(panel, ID_WORKER, 0, 38, 345, 540, 30);
  add_static_label(panel, LABEL_LOGIN, 38, 404, 220, 20);
  panel.login = add_edit(panel, ID_LOGIN, 0, 38, 427, 250, 30);
  add_static_label(panel, LABEL_PASSWORD, 328, 404, 220, 20);
  panel.password = add_edit(panel, ID_PASSWORD, ES_PASSWORD, 328, 427, 250, 30);
  // BS_AUTOCHECKBOX flips its own mark on a click, so on_command has no case for it and
  // read_fields simply asks for the state.
  panel.faketls = add_button(panel, ID_FAKETLS, FAKETLS, BS_AUTOCHECKBOX, 38, 480, 290, 28);
  panel.start = add_button(panel, ID_START, START, BS_DEFPUSHBUTTON, 38, 540, 260, 44);
  // Starts disabled because no engine has been started yet; set_engine_buttons switches it later.
  panel.stop = add_button(panel, ID_STOP, STOP, BS_PUSHBUTTON | WS_DISABLED, 312, 540, 130, 44);
  panel.copy_link = add_button(panel, ID_COPY_LINK, COPY_LINK, BS_PUSHBUTTON, 456, 540, 190, 44);
  panel.status = add_static_label(panel, STATUS_STOPPED, 38, 615, 620, 26);
  // Created empty; apply_protocol_choice fills it at the end of load_settings.
  panel.hint = add_static_label(panel, L"", 38, 650, 620, 42);
}

// Fills the whole client area, then the band, then the line, each over the one before. BeginPaint
// and EndPaint mark the area as painted; without them Windows would keep sending WM_PAINT.
void paint_window(const Panel& panel) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(panel.window, &ps);
  RECT client;
  GetClientRect(panel.window, &client);
  FillRect(dc, &client, panel.window_brush);

  RECT band = client;
  band.bottom = HEADER_BAND_BOTTOM;
  HBRUSH band_brush = CreateSolidBrush(HEADER_BAND);
  FillRect(dc, &band, band_brush);
  DeleteObject(band_brush);

  HPEN pen = CreatePen(PS_SOLID, 1, SEPARATOR);
  HGDIOBJ previous = SelectObject(dc, pen);
  MoveToEx(dc, SEPARATOR_MARGIN, SEPARATOR_Y, nullptr);
  LineTo(dc, client.right - SEPARATOR_MARGIN, SEPARATOR_Y);
  // The pen must leave the device context before it is deleted, since a selected pen cannot be
  // deleted properly.
  SelectObject(dc, previous);
  DeleteObject(pen);
  EndPaint(panel.window, &ps);
}

// Answers WM_CTLCOLORSTATIC. The returned brush fills the control's background, and the
// transparent mode lets it show behind the letters. The brush stays owned by the panel, so the
// control must not be given a temporary one.
LRESULT static_colour(const Panel& panel, HDC dc, HWND control) {
  COLORREF colour = TEXT_COLOUR;
  if (control == panel.status && GetWindowLongPtrW(panel.status, GWLP_USERDATA) == STATUS_SUCCESS) {
    colour = SUCCESS_COLOUR;
  } else if (control == panel.hint) {
    colour = HINT_COLOUR;
  }
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  return reinterpret_cast<LRESULT>(panel.window_brush);
}

void on_command(Panel& panel, int id, int notification) {
  // Handled before the click filter, because a selection change is not BN_CLICKED and would be
  // dropped there. A choice made by the user also resets the port to the protocol's default.
  if (id == ID_PROTOCOL && notification == CBN_SELCHANGE) {
    apply_protocol_choice(panel, true);
    return;
  }
  if (notification != BN_CLICKED) return;
  switch (id) {
    case ID_START:
      start_engine(panel);
      break;
    case ID_STOP:
      stop_engine(panel);
      break;
    case ID_COPY_LINK:
      copy_tg_link(panel);
      break;
    default:
      break;
  }
}

// The panel's brushes serve painting and the colour messages, so they are released only when the
// window goes. PostQuitMessage then ends run_message_loop with exit code 0.
void on_destroy(Panel& panel) {
  delete_fonts(panel);
  for (HBRUSH* brush : {&panel.window_brush, &panel.edit_brush}) {
    if (*brush) DeleteObject(*brush);
    *brush = nullptr;
  }
  PostQuitMessage(0);
}

LRESULT CALLBACK panel_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE comes before WM_CREATE and carries the Panel pointer given to CreateWindowExW.
  // Storing it in the window lets later messages find the panel, and panel->window is set in time
  // to be the parent of the controls. The message then falls through to DefWindowProcW, whose
  // result lets creation continue.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* panel = static_cast<Panel*>(create->lpCreateParams);
    panel->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(panel));
  }
  auto* panel = reinterpret_cast<Panel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, when no pointer has been stored.
  if (!panel) return DefWindowProcW(window, message, wparam, lparam);

  switch (message) {
    case WM_CREATE:
      // The order matters: controls take the font handles as they are created, and loading the
      // settings fills the controls.
      create_fonts(*panel);
      create_controls(*panel);
      load_settings(*panel);
      return 0;
    case WM_PAINT:
      paint_window(*panel);
      return 0;
    case WM_ERASEBKGND:
      // Reports the background as erased, because paint_window covers the whole client area;
      // erasing first would only add flicker.
      return 1;
    case WM_COMMAND:
      on_command(*panel, LOWORD(wparam), HIWORD(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == ENGINE_CHECK_TIMER) check_engine_started(*panel);
      return 0;
    case WM_CLOSE:
      // Stops the engine while the window and its controls still exist, then destroys the window,
      // which leads to WM_DESTROY.
      stop_engine(*panel);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      on_destroy(*panel);
      return 0;
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, TEXT_COLOUR);
      SetBkColor(dc, EDIT_BACKGROUND);
      return reinterpret_cast<LRESULT>(panel->edit_brush);
    }
    case WM_CTLCOLORBTN: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, TEXT_COLOUR);
      SetBkColor(dc, WINDOW_BACKGROUND);
      return reinterpret_cast<LRESULT>(panel->window_brush);
    }
    // Disabled edit fields also ask for colours through this message, so the fields of the
    // protocol not in use take the window's background and not the edit one.
    case WM_CTLCOLORSTATIC:
      return static_colour(*panel, reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

bool register_window_class(const Panel& panel) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = panel_window_proc;
  wc.hInstance = panel.instance;
  wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = panel.window_brush;
  wc.lpszClassName = texts::WINDOW_CLASS;
  return RegisterClassW(&wc) != 0;
}

// The result is ignored: where the attribute is not supported, the title bar keeps its usual look.
void request_dark_title_bar(HWND window) {
  const BOOL dark = TRUE;
  DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE_ATTRIBUTE, &dark, sizeof dark);
}

int run_message_loop() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on failure, so comparing with zero ends the loop in
  // both cases.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

// Anything but index 0 counts as SOCKS5, including the -1 of a list with no selection.
Protocol selected_protocol(const Panel& panel) {
  return SendMessageW(panel.protocol, CB_GETCURSEL, 0, 0) == 0 ? Protocol::MTProto : Protocol::Socks5;
}

std::wstring window_text(HWND control) {
  const int length = GetWindowTextLengthW(control);
  // One extra place holds the terminator that GetWindowTextW writes. For "443" the buffer has four
  // characters and is cut back to the three copied; a failed read gives empty text.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(control, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(copied > 0 ? copied : 0));
  return text;
}

// Takes the raw field texts without trimming or checking them. Disabled fields are read too, so
// save_settings also keeps the values of the protocol not in use.
PanelFields read_fields(const Panel& panel) {
  PanelFields fields;
  fields.protocol = selected_protocol(panel);
  fields.port = window_text(panel.port);
  fields.secret = window_text(panel.secret);
  fields.worker = window_text(panel.worker);
  fields.login = window_text(panel.login);
  fields.password = window_text(panel.password);
  fields.faketls = SendMessageW(panel.faketls, BM_GETCHECK, 0, 0) == BST_CHECKED;
  return fields;
}

// Only enables or disables fields and never clears them, so switching back finds the earlier
// values. load_settings passes false to keep the stored port, and must call this itself because
// CB_SETCURSEL sends no selection notice.
void apply_protocol_choice(Panel& panel, bool reset_port) {
  const Protocol protocol = selected_protocol(panel);
  const bool mtproto = protocol == Protocol::MTProto;
  EnableWindow(panel.secret, mtproto);
  EnableWindow(panel.faketls, mtproto);
  EnableWindow(panel.login, !mtproto);
  EnableWindow(panel.password, !mtproto);
  if (reset_port) SetWindowTextW(panel.port, std::wstring(default_port(protocol)).c_str());
  SetWindowTextW(panel.hint, std::wstring(hint_text(protocol)).c_str());
}

void set_status(Panel& panel, std::wstring_view text, bool success) {
  // Set before the repaint, since static_colour reads this mark to choose the colour.
  SetWindowLongPtrW(panel.status, GWLP_USERDATA, success ? STATUS_SUCCESS : 0);
  SetWindowTextW(panel.status, std::wstring(text).c_str());
  InvalidateRect(panel.status, nullptr, TRUE);
}

void show_message(const Panel& panel, std::wstring_view text, MessageIcon icon) {
  const UINT icon_flag = icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONWARNING;
  MessageBoxW(panel.window, std::wstring(text).c_str(), texts::CAPTION, MB_OK | icon_flag);
}

// Keeps exactly one of the two buttons enabled.
void set_engine_buttons(Panel& panel, bool engine_started) {
  EnableWindow(panel.start, !engine_started);
  EnableWindow(panel.stop, engine_started);
}

int panel_main(HINSTANCE instance, HINSTANCE, PWSTR, int show_command) {
  // Lives on this stack frame while the window keeps a pointer to it, which holds because the
  // message loop runs here until the window is gone.
  Panel panel;
  panel.instance = instance;
  panel.settings_path = settings_directory() + L"\\settings.ini";

  INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), COMMON_CONTROL_CLASSES};
  InitCommonControlsEx(&controls);

  panel.window_brush = CreateSolidBrush(WINDOW_BACKGROUND);
  panel.edit_brush = CreateSolidBrush(EDIT_BACKGROUND);
  register_window_class(panel);

  // WM_CREATE runs inside this call and loads the settings, so the instance, settings path,
  // brushes and window class must all be ready. A failed class registration also shows up here, as
  // a null window and exit code 1.
  HWND window = CreateWindowExW(0, texts::WINDOW_CLASS, texts::CAPTION,
                                WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                                WINDOW_WIDTH, WINDOW_HEIGHT, nullptr, nullptr, instance, &panel);
  if (!window) return 1;
  request_dark_title_bar(window);
  ShowWindow(window, show_command);
  UpdateWindow(window);
  return run_message_loop();
}

}  // namespace zelpor::panel

// Stands outside the namespace because the Windows entry point must be a global function.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show_command) {
  return zelpor::panel::panel_main(instance, previous, command_line, show_command);
}
