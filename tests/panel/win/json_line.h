// A tiny JSON writer for the Windows-side test tools: one object per line,
// strings as UTF-8.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace panel_test {

// Converts text between UTF-16 and UTF-8 and assembles JSON objects as plain strings. Text values
// pass through utf8 and json_string on their way into JsonObject, while numbers, booleans and
// ready-made JSON go straight to raw, so nested objects and arrays are built by handing in their
// finished text.
inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

inline std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

inline std::string json_string(std::wstring_view text) {
  std::string out = "\"";
  for (char c : utf8(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Builds {"key": value, ...}.
class JsonObject {
 public:
  JsonObject& text(const char* key, std::wstring_view value) { return raw(key, json_string(value)); }
  JsonObject& number(const char* key, long long value) { return raw(key, std::to_string(value)); }
  JsonObject& boolean(const char* key, bool value) { return raw(key, value ? "true" : "false"); }
  // The value goes in verbatim, so it must already be valid JSON. The key is not escaped either.
  JsonObject& raw(const char* key, const std::string& value) {
    body_ += body_.empty() ? "" : ",";
    body_ += "\"";
    body_ += key;
    body_ += "\":";
    body_ += value;
    return *this;
  }
  std::string str() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

}  // namespace panel_test
