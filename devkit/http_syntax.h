// What the devkit's HTTP code checks before it writes a request or a response: tokens (methods and
// header names), field values, and the headers that frame a message, which it always sets itself.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace velkor::devkit {

inline bool is_http_token(std::string_view s) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// No line breaks, NULs or other control characters but the tab.
inline bool is_http_field_value(std::string_view s) {
  return std::ranges::all_of(s, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

inline bool is_http_framing_header(std::string_view name) {
  auto is = [&](std::string_view framing) {
    return name.size() == framing.size() && std::ranges::equal(name, framing, [](unsigned char a, unsigned char b) {
             return std::tolower(a) == b;
           });
  };
  return is("content-length") || is("transfer-encoding") || is("connection");
}

}  // namespace velkor::devkit
