#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>

#include "core/text.h"

namespace zelpor::core {

namespace {

// Decided once, when the engine is loaded: a process started without a
// standard-error stream has descriptor 2 free, and whatever the process
// opens next (a listening or client socket) would receive the log lines.
// Such a process discards them instead.
const bool g_standard_error_open = ::fcntl(STDERR_FILENO, F_GETFD) != -1 || errno != EBADF;

}  // namespace

namespace detail {
std::atomic<bool> g_verbose_logging{false};

void write_log_line(std::string_view prefix, std::string_view message) noexcept {
  if (!g_standard_error_open) return;
  // Built on the stack for ordinary lines; one write(2) so lines from
  // different threads never interleave.
  char small[512];
  const size_t total = prefix.size() + message.size() + 1;
  std::string large;
  char* out = small;
  if (total > sizeof small) {
    try {
      large.resize(total);
    } catch (...) {
      return;
    }
    out = large.data();
  }
  std::copy(prefix.begin(), prefix.end(), out);
  std::copy(message.begin(), message.end(), out + prefix.size());
  out[total - 1] = '\n';
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(STDERR_FILENO, out + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no usable standard error: the line is dropped
    done += static_cast<size_t>(n);
  }
}
}  // namespace detail

void set_verbose_logging(bool value) noexcept {
  detail::g_verbose_logging.store(value, std::memory_order_relaxed);
}

namespace {

// The code point of a well-formed sequence that a terminal or a log reader
// may take for a control or a line break: C1 (U+0080..U+009F), U+2028 and
// U+2029; 0 for any other.
char32_t escaped_code_point(std::string_view sequence) noexcept {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2 && byte(0) == 0xC2 && byte(1) <= 0x9F) return byte(1);
  if (sequence.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9))
    return 0x2028 + (byte(2) - 0xA8);
  return 0;
}

void append_escaped_bytes(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const long n = utf8_sequence_at(text, i);
    const std::string_view sequence = text.substr(i, static_cast<size_t>(n < 0 ? -n : n));
    i += sequence.size();
    if (n < 0 || c < 0x80) {
      append_escaped_bytes(out, sequence);  // a C0 control, DEL or an ill-formed sequence
    } else if (const char32_t code_point = escaped_code_point(sequence)) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(code_point));
    } else {
      out.append(sequence);
    }
  }
  return out;
}

long long unix_time_secs() noexcept {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<long long>(secs);
}

}  // namespace zelpor::core
