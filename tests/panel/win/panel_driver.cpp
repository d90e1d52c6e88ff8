// Drives the panel window from outside, for the tests under wine. Reads one
// request per line on standard input (fields separated by 0x1F, UTF-8) and
// answers each with one JSON line on standard output.
#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "json_line.h"

namespace {

using panel_test::json_string;
using panel_test::JsonObject;
using Args = std::vector<std::wstring>;

// Answers requests one at a time: wmain reads a line, split_request cuts it into arguments, and
// the command named by the first argument runs to its end before its reply is flushed. Commands on
// the panel work through g_panel, which cmd_wait_window sets and cmd_close clears, so wait_window
// has to come before them. They address controls by dialog id and act on them through window
// messages. click_held and release form a pair that shares g_held_thread.
constexpr wchar_t PANEL_CLASS[] = L"ZelporWindowsApp";
constexpr wchar_t PANEL_CAPTION[] = L"Zelpor TG Proxy";
constexpr UINT SEND_TIMEOUT_MS = 5000;

HWND g_panel = nullptr;

// Replies have one shape: ok true with a value, or ok false with an error text. ok_number(1), for
// example, gives {"ok":true,"value":1}.
std::string ok(const JsonObject& value) {
  return JsonObject().boolean("ok", true).raw("value", value.str()).str();
}
std::string ok_text(std::wstring_view value) {
  return JsonObject().boolean("ok", true).text("value", value).str();
}
std::string ok_number(long long value) {
  return JsonObject().boolean("ok", true).number("value", value).str();
}
std::string fail(std::wstring_view why) { return JsonObject().boolean("ok", false).text("error", why).str(); }

// A missing argument reads as 0, as does one that is not a number. An omitted timeout therefore
// means a single test without waiting.
int number_arg(const Args& args, std::size_t i) { return i < args.size() ? _wtoi(args[i].c_str()) : 0; }

// args[0] is the command's name, so the control id is args[1].
HWND control(const Args& args) { return GetDlgItem(g_panel, number_arg(args, 1)); }

std::wstring class_of(HWND window) {
  wchar_t name[256];
  const int n = GetClassNameW(window, name, 256);
  return std::wstring(name, n > 0 ? n : 0);
}

std::wstring text_of(HWND window) {
  DWORD_PTR length = 0;
  // The system carries WM_GETTEXT and its buffer across processes, whereas GetWindowTextW does not
  // fetch the text of a control in another process. The timeout keeps a panel that has stopped
  // answering from blocking the driver for good.
  SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_BLOCK, SEND_TIMEOUT_MS, &length);
  // The size passed to WM_GETTEXT counts the terminator, but its result does not: a text of 5
  // characters needs a buffer of 6 and reports 5 copied, to which the string is then cut.
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_BLOCK,
                      SEND_TIMEOUT_MS, &copied);
  text.resize(copied);
  return text;
}

DWORD process_of(HWND window) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

// Tests before it looks at the clock, so the predicate runs at least once even with a timeout of
// 0, and once more after the sleep that crosses the deadline.
template <typename Predicate>
bool wait_until(int timeout_ms, Predicate done) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  while (true) {
    if (done()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

JsonObject describe(HWND window) {
  RECT r;
  GetWindowRect(window, &r);
  // GetWindowRect gives screen coordinates. Converted to the panel's client area, a control's
  // position no longer depends on where the panel stands on the screen.
  POINT top_left{r.left, r.top};
  ScreenToClient(g_panel, &top_left);
  JsonObject o;
  // The styles are signed 32-bit values. Masking them after widening keeps one with the top bit
  // set, such as WS_POPUP (0x80000000), from being reported as a negative number.
  o.text("class", class_of(window))
      .number("id", GetDlgCtrlID(window))
      .text("text", text_of(window))
      .number("x", top_left.x)
      .number("y", top_left.y)
      .number("width", r.right - r.left)
      .number("height", r.bottom - r.top)
      .number("style", static_cast<long long>(GetWindowLongW(window, GWL_STYLE)) & 0xFFFFFFFF)
      .number("ex_style", static_cast<long long>(GetWindowLongW(window, GWL_EXSTYLE)) & 0xFFFFFFFF)
      .number("user_data", GetWindowLongPtrW(window, GWLP_USERDATA))
      .boolean("enabled", IsWindowEnabled(window))
      .boolean("visible", IsWindowVisible(window));
  return o;
}

// Goes one level deep, in Z order from the top; children of children are left out. The handles are
// collected first, so callers send their messages after the walk is over.
std::vector<HWND> direct_children(HWND parent) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
    children.push_back(child);
  return children;
}

// The panel's visible message box, if any.
HWND find_message_box() {
  struct Search {
    DWORD pid;
    HWND found;
  } search{process_of(g_panel), nullptr};
  EnumWindows(
      [](HWND window, LPARAM lparam) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lparam);
        // #32770 is the system's window class for dialogs, message boxes included, so any visible
        // top-level dialog of the panel's process matches. The process check keeps out dialogs of
        // other programs.
        if (IsWindowVisible(window) && class_of(window) == L"#32770" && process_of(window) == s->pid) {
          s->found = window;
          // FALSE ends the enumeration, so the first match is the one kept.
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string message_box_json(HWND box) {
  std::string texts = "[";
  bool has_icon = false;
  // A flag and not an index decides on the comma, because skipped children must not leave one
  // behind.
  bool first = true;
  for (HWND child : direct_children(box)) {
    if (class_of(child) != L"Static") continue;
    // The icon is a Static too. Its type shares the style word with other flags, which have to be
    // masked off before comparing.
    if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      has_icon = true;
      continue;
    }
    const std::wstring text = text_of(child);
    if (text.empty()) continue;
    if (!first) texts += ',';
    texts += json_string(text);
    first = false;
  }
  texts += "]";
  return JsonObject()
      .text("caption", text_of(box))
      .raw("texts", texts)
      .boolean("icon", has_icon)
      .boolean("owned_by_panel", GetWindow(box, GW_OWNER) == g_panel)
      .str();
}

std::string cmd_wait_window(const Args& args) {
  const int timeout = number_arg(args, 1);
  // Visible means created: the controls exist once the window is shown.
  const auto shown = [] {
    // Looked up afresh on each poll, since the window may not exist yet. The handle found stays in
    // g_panel for the commands that follow.
    g_panel = FindWindowW(PANEL_CLASS, PANEL_CAPTION);
    return g_panel != nullptr && IsWindowVisible(g_panel);
  };
  if (!wait_until(timeout, shown)) {
    return fail(L"no panel window");
  }
  // The reply carries the panel's process id, which a test can later pass to alive.
  return ok_number(process_of(g_panel));
}

std::string cmd_window(const Args&) {
  JsonObject o = describe(g_panel);
  RECT client;
  GetClientRect(g_panel, &client);
  RECT screen;
  GetWindowRect(g_panel, &screen);
  // A client rectangle starts at 0,0, so its right and bottom are the width and height. left and
  // top add the position on the screen, which describe does not report.
  o.number("client_width", client.right)
      .number("client_height", client.bottom)
      .number("left", screen.left)
      .number("top", screen.top);
  return ok(o);
}

std::string cmd_controls(const Args&) {
  std::string list = "[";
  bool first = true;
  for (HWND child : direct_children(g_panel)) {
    if (!first) list += ',';
    list += describe(child).str();
    first = false;
  }
  return JsonObject().boolean("ok", true).raw("value", list + "]").str();
}

std::string cmd_control(const Args& args) {
  HWND c = control(args);
  if (!c) return fail(L"no such control");
  JsonObject o = describe(c);
  if (class_of(c) == L"ComboBox") {
    // CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected.
    o.number("selection", SendMessageW(c, CB_GETCURSEL, 0, 0));
    std::string items = "[";
    const LRESULT count = SendMessageW(c, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      std::wstring item(static_cast<std::size_t>(SendMessageW(c, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
      const LRESULT n = SendMessageW(c, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()));
      item.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (i) items += ',';
      items += json_string(item);
    }
    o.raw("items", items + "]");
  } else if (class_of(c) == L"Button") {
    o.number("checked", SendMessageW(c, BM_GETCHECK, 0, 0));
  }
  return ok(o);
}

std::string cmd_set_text(const Args& args) {
  HWND c = control(args);
  if (!c || args.size() < 3) return fail(L"bad request");
  DWORD_PTR result = 0;
  SendMessageTimeoutW(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(args[2].c_str()), SMTO_BLOCK,
                      SEND_TIMEOUT_MS, &result);
  // Read back from the control, so the reply shows what it holds now and not merely what was asked
  // for.
  return ok_text(text_of(c));
}

std::string cmd_select(const Args& args) {
  HWND combo = GetDlgItem(g_panel, 101);
  const int index = number_arg(args, 1);
  DWORD_PTR result = 0;
  SendMessageTimeoutW(combo, CB_SETCURSEL, index, 0, SMTO_BLOCK, SEND_TIMEOUT_MS, &result);
  // CB_SETCURSEL does not make the combo box notify its parent, so CBN_SELCHANGE is sent by hand;
  // without it the panel would not learn of the new selection.
  SendMessageTimeoutW(g_panel, WM_COMMAND, MAKEWPARAM(101, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo),
                      SMTO_BLOCK, SEND_TIMEOUT_MS, &result);
  return ok_number(index);
}

std::string cmd_check(const Args& args) {
  HWND c = control(args);
  DWORD_PTR result = 0;
  // BM_SETCHECK changes the mark without sending BN_CLICKED, so the panel's click handling does
  // not run. A missing third argument clears the mark.
  SendMessageTimeoutW(c, BM_SETCHECK, number_arg(args, 2) ? BST_CHECKED : BST_UNCHECKED, 0, SMTO_BLOCK,
                      SEND_TIMEOUT_MS, &result);
  return ok_number(SendMessageW(c, BM_GETCHECK, 0, 0));
}

// A click as the user makes it: only on an enabled button.
std::string cmd_click(const Args& args) {
  HWND c = control(args);
  if (!c) return fail(L"no such control");
  if (!IsWindowEnabled(c)) return fail(L"disabled");
  // Posted, so the reply does not wait for the handler. A handler that opens a modal message box
  // returns only once the box is closed, and the driver has to be free to find and dismiss it.
  PostMessageW(g_panel, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED), reinterpret_cast<LPARAM>(c));
  return ok_number(1);
}

// The panel's window thread while it is held (click_held .. release).
HANDLE g_held_thread = nullptr;

// A click on an enabled button, carried out to its end (the panel has
// handled it when the answer comes), after which the panel's window thread
// is held still: a timer the click set fires only after `release`, however
// long what the test waits for in between takes.
std::string cmd_click_held(const Args& args) {
  HWND c = control(args);
  if (!c) return fail(L"no such control");
  if (!IsWindowEnabled(c)) return fail(L"disabled");
  // There is room for one handle only; a second hold would overwrite it and leave a suspension
  // that release could not undo.
  if (g_held_thread) return fail(L"already held");
  const DWORD thread_id = GetWindowThreadProcessId(g_panel, nullptr);
  HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread_id);
  if (!thread) return fail(L"no panel thread");
  DWORD_PTR result = 0;
  // Sent and not posted, so the handler has returned before the thread is suspended. The order
  // matters: a suspended thread would not take the message at all.
  if (!SendMessageTimeoutW(g_panel, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(c), BN_CLICKED),
                           reinterpret_cast<LPARAM>(c), SMTO_BLOCK, SEND_TIMEOUT_MS, &result) ||
      SuspendThread(thread) == static_cast<DWORD>(-1)) {
    CloseHandle(thread);
    return fail(L"click not held");
  }
  // Stored only once the suspension has succeeded, so release finds a handle only when there is
  // something to resume. Until then the panel's thread answers no messages sent to its windows.
  g_held_thread = thread;
  return ok_number(1);
}

std::string cmd_release(const Args&) {
  if (!g_held_thread) return fail(L"nothing held");
  const DWORD resumed = ResumeThread(g_held_thread);
  CloseHandle(g_held_thread);
  g_held_thread = nullptr;
  // ResumeThread returns the previous suspend count, so only -1 means failure. The handle is given
  // up in both cases, which lets a later click_held start afresh.
  return resumed == static_cast<DWORD>(-1) ? fail(L"not resumed") : ok_number(1);
}

// The button's command, whatever state the button is in.
std::string cmd_command(const Args& args) {
  const int id = number_arg(args, 1);
  // Unlike click, this checks neither that the control exists nor that it is enabled. An id
  // without a control is posted with a null handle.
  PostMessageW(g_panel, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(g_panel, id)));
  return ok_number(1);
}

std::string cmd_message_box(const Args& args) {
  HWND box = nullptr;
  if (!wait_until(number_arg(args, 1), [&] { return (box = find_message_box()) != nullptr; })) {
    // No box within the time is a valid answer, not an error: ok is true and the value null.
    return JsonObject().boolean("ok", true).raw("value", "null").str();
  }
  Sleep(100);  // let the box finish laying out its texts
  return JsonObject().boolean("ok", true).raw("value", message_box_json(box)).str();
}

std::string cmd_dismiss(const Args& args) {
  HWND box = find_message_box();
  if (!box) return fail(L"no message box");
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // Waits until the box is gone or hidden, so that a following message_box request does not find
  // the same one again.
  if (!wait_until(3000, [&] { return !IsWindow(box) || !IsWindowVisible(box); })) return fail(L"box stays");
  return ok_number(1);
}

std::string cmd_clipboard(const Args&) {
  // Only one window or task can have the clipboard open at a time, so a refused open is retried
  // for up to 2 seconds.
  if (!wait_until(2000, [] { return OpenClipboard(nullptr) != FALSE; })) return fail(L"clipboard busy");
  // The answer when the clipboard holds no text; null stays distinct from an empty string.
  std::string reply = JsonObject().boolean("ok", true).raw("value", "null").str();
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
      // The reply copies the text before the unlock, because the pointer is valid only while the
      // memory is locked.
      reply = ok_text(text);
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return reply;
}

std::string cmd_set_clipboard(const Args& args) {
  const std::wstring text = args.size() > 1 ? args[1] : L"";
  if (!wait_until(2000, [] { return OpenClipboard(nullptr) != FALSE; })) return fail(L"clipboard busy");
  EmptyClipboard();
  // The clipboard takes movable global memory, and CF_UNICODETEXT ends with a terminator: "abc"
  // needs 4 characters, 8 bytes.
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
  std::memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  GlobalUnlock(memory);
  // Once this succeeds the memory belongs to the system, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, memory);
  CloseClipboard();
  return ok_number(1);
}

std::string cmd_alive(const Args& args) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(number_arg(args, 1)));
  // A process id that cannot be opened counts as not running.
  if (!process) return ok_number(0);
  const DWORD wait = WaitForSingleObject(process, static_cast<DWORD>(number_arg(args, 2)));
  CloseHandle(process);
  // A process handle becomes signalled when the process ends, so a timeout means it still runs.
  // With a wait of 500, the answer is 1 after 500 ms, or 0 as soon as the process ends.
  return ok_number(wait == WAIT_TIMEOUT ? 1 : 0);
}

// The process ids of running stand-in engines.
std::string cmd_engines(const Args&) {
  std::string pids = "[";
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is filled in first.
  entry.dwSize = sizeof entry;
  bool first = true;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    // szExeFile is the bare file name, so a match counts whatever directory it was started from.
    if (_wcsicmp(entry.szExeFile, L"zelpor-proxy-host.exe") != 0) continue;
    if (!first) pids += ',';
    pids += std::to_string(entry.th32ProcessID);
    first = false;
  }
  CloseHandle(snapshot);
  return JsonObject().boolean("ok", true).raw("value", pids + "]").str();
}

std::string cmd_close(const Args& args) {
  const DWORD pid = process_of(g_panel);
  // Opened before the close is posted: the handle keeps referring to this process even if it ends
  // at once and its id is reused.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  PostMessageW(g_panel, WM_CLOSE, 0, 0);
  const DWORD wait =
      process ? WaitForSingleObject(process, static_cast<DWORD>(number_arg(args, 1))) : WAIT_FAILED;
  if (process) CloseHandle(process);
  // Cleared even if the panel did not end, so commands on the panel need a new wait_window.
  g_panel = nullptr;
  return wait == WAIT_OBJECT_0 ? ok_number(1) : fail(L"panel did not end");
}

std::string cmd_appdata(const Args&) {
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
    return fail(L"no appdata");
  return ok_text(path);
}

Args split_request(const std::string& line) {
  Args args;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = line.find('\x1f', start);
    // "control", 0x1F, "101" gives two arguments. An empty line still gives one empty argument, so
    // args[0] exists for wmain, and adjacent separators keep the empty field between them.
    args.push_back(
        panel_test::wide(line.substr(start, cut == std::string::npos ? std::string::npos : cut - start)));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return args;
}

bool read_line(std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(stdin)) != EOF) {
    if (c == '\n') return true;
    if (c != '\r') line.push_back(static_cast<char>(c));
  }
  // A last line without a newline is still handled; end of input with nothing read ends the loop
  // in wmain.
  return !line.empty();
}

}  // namespace

int wmain() {
  const std::map<std::wstring, std::function<std::string(const Args&)>> commands = {
      {L"wait_window", cmd_wait_window},
      {L"window", cmd_window},
      {L"controls", cmd_controls},
      {L"control", cmd_control},
      {L"set_text", cmd_set_text},
      {L"select", cmd_select},
      {L"check", cmd_check},
      {L"click", cmd_click},
      {L"click_held", cmd_click_held},
      {L"release", cmd_release},
      {L"command", cmd_command},
      {L"message_box", cmd_message_box},
      {L"dismiss", cmd_dismiss},
      {L"clipboard", cmd_clipboard},
      {L"set_clipboard", cmd_set_clipboard},
      {L"alive", cmd_alive},
      {L"engines", cmd_engines},
      {L"close", cmd_close},
      {L"appdata", cmd_appdata},
  };
  std::string line;
  while (read_line(line)) {
    const Args args = split_request(line);
    std::string reply;
    const auto found = commands.find(args[0]);
    if (found == commands.end()) {
      reply = fail(L"unknown request");
    } else if (!g_panel && args[0] != L"wait_window" && args[0] != L"clipboard" &&
               args[0] != L"set_clipboard" && args[0] != L"alive" && args[0] != L"engines" &&
               args[0] != L"appdata") {
      // The commands exempted above do not need an existing panel handle. A new command that works
      // without one has to be added to that condition.
      reply = fail(L"no panel window");
    } else {
      reply = found->second(args);
    }
    reply += "\n";
    std::fwrite(reply.data(), 1, reply.size(), stdout);
    // Output to a pipe is buffered; without the flush the test would wait for its answer while the
    // driver waits for the next request.
    std::fflush(stdout);
  }
  return 0;
}
