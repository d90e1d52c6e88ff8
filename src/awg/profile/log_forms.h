// The shapes of the AmneziaWG uplink's log lines and error texts.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelpor::awg {

// "[profile='{}', stage='{}', endpoint='{}'] " + message: the lines and
// error texts of the dial and the tunnel acquisition. Profile name and
// endpoint come from the embedder and are escaped.
std::string stage_text(std::string_view profile, std::string_view stage, std::string_view endpoint,
                       std::string_view message);

// An optional value as "Some(" + value + ")" or "None".
template <class T>
std::string some_or_none(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// A duration in its diagnostic form: whole seconds and up to nine
// decimals, trailing zeros dropped, then "s" ("1.5s", "3s"); below one
// second the same in "ms", "µs" or "ns" ("250ms", "12.5µs", "0ns").
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace zelpor::awg
