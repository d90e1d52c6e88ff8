// The panic hook: a broken invariant prints one "[ERROR] TAVRIX ENGINE PANIC: "
// line and ends the process at once (abort; nothing unwinds).
#pragma once

#include <source_location>
#include <string_view>

namespace zelpor::core {

// Installs the hook (std::terminate handler) once per process.
void install_panic_hook() noexcept;

[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current()) noexcept;

}  // namespace zelpor::core

#define ZELPOR_ASSERT(cond)                                         \
  do {                                                              \
    if (!(cond)) ::zelpor::core::panic("assertion failed: " #cond); \
  } while (0)
