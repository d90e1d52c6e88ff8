// Running a helper program once, for the ping probe: from an argument
// vector (never through a shell), by absolute path, with no input, its
// standard output captured and its standard error discarded, in a process
// group of its own, under a deadline after which the group is killed and
// the child reaped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.h"

namespace zelpor::net {

// The first executable regular file named `name` in a directory of PATH.
// Only absolute directories count (an empty or relative entry would make
// the result depend on the working directory); without a PATH the system's
// usual directories are searched. nullopt when there is none.
std::optional<std::string> find_program(std::string_view name);

// Runs `path` (absolute) with `arguments` (argv[1]...) and the engine's
// environment with LC_ALL=C, so that numbers come out in one form. The
// captured standard output (at most 64 KiB is kept) when the program ended
// within `limit`; nullopt when it could not be started or the limit passed
// first (its process group is then killed and the child reaped before this
// returns). The exit status is not examined.
rt::Task<std::optional<std::string>> run_program(std::string path, std::vector<std::string> arguments,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace zelpor::net
