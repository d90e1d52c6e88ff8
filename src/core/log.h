// Engine log writers. Every line goes to standard error in one write:
// prefix, message, line feed. Only the readiness line uses standard output.
#pragma once

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zelpor::core {

namespace detail {
extern std::atomic<bool> g_verbose_logging;
void write_log_line(std::string_view prefix, std::string_view message) noexcept;
}  // namespace detail

inline bool verbose_logging() noexcept { return detail::g_verbose_logging.load(std::memory_order_relaxed); }
void set_verbose_logging(bool value) noexcept;

inline void log_line(std::string_view message) noexcept { detail::write_log_line("", message); }
inline void log_warn(std::string_view message) noexcept { detail::write_log_line("[WARN] ", message); }
inline void log_error(std::string_view message) noexcept { detail::write_log_line("[ERROR] ", message); }

// The same lines from a format and its arguments (a finished text goes to
// the forms above).
template <class... Args>
requires(sizeof...(Args) > 0) inline void log_line(fmt::format_string<Args...> format, Args&&... args) {
  detail::write_log_line("", fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
requires(sizeof...(Args) > 0) inline void log_warn(fmt::format_string<Args...> format, Args&&... args) {
  detail::write_log_line("[WARN] ", fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
requires(sizeof...(Args) > 0) inline void log_error(fmt::format_string<Args...> format, Args&&... args) {
  detail::write_log_line("[ERROR] ", fmt::format(format, std::forward<Args>(args)...));
}

// A debug line costs one relaxed load while verbose logging is off: the
// message is formatted only when it is going to be written.
template <class... Args>
inline void log_debug(fmt::format_string<Args...> format, Args&&... args) {
  if (!verbose_logging()) return;
  detail::write_log_line("[DEBUG] ", fmt::format(format, std::forward<Args>(args)...));
}
inline void log_debug_text(std::string_view message) noexcept {
  if (!verbose_logging()) return;
  detail::write_log_line("[DEBUG] ", message);
}

// The one escaping of text from a peer, a client or an embedder before it
// reaches a log line, so that it cannot forge or split lines nor drive the
// operator's terminal: C0 controls and DEL as \xNN, C1 controls and the
// line and paragraph separators (U+2028, U+2029) as \uNNNN, and each byte
// of an ill-formed UTF-8 sequence as \xNN. Other text is kept as it is.
std::string escape_log_text(std::string_view text);

// Whole seconds since the Unix epoch by the system clock; 0 before 1970.
long long unix_time_secs() noexcept;

}  // namespace zelpor::core
