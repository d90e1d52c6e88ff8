#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelpor::core {

// The compact text of a JSON document as the engine hands it out: no
// indentation, and texts that are not UTF-8 written with U+FFFD instead of
// failing the whole document.
template <class Json>
std::string compact_json_text(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zelpor::core
