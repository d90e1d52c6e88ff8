#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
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
