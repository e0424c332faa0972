/*
 * Rewrites command text with values kept from earlier replies, and finds the name under which a
 * new reply is to be kept. It also picks the two ids out of a permission broadcast. The functions
 * share no state, and substitute only reads the values it is given. Input they cannot use comes
 * back as a failed Result, except in keeping, which then takes the whole text as arguments.
 */
#include "devkit/host/commands.h"

#include "codec/json.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <cctype>

namespace velkor::devkit {

namespace {

// isalpha and its kin are undefined for a negative char, hence the casts.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// `text` as the inside of a JSON string: escaped, without the quotes.
std::string string_content(std::string_view text) {
  const std::string quoted = json::write(boost::json::value(boost::json::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<std::string> substitute(std::string_view text, const Values& values) {
  std::string out;
  out.reserve(text.size());
  // Follows the quotes of `text` alone: inserted values go straight to `out` and are not scanned,
  // so a "$" or a quote within them has no effect.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Copies the escaped character unread, so \" does not end the string and \$ starts no name.
    if (c == '\\' && in_string) {
      out += c;
      if (i + 1 < text.size()) out += text[++i];
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (c != '$' || i + 1 == text.size() || (text[i + 1] != '$' && !name_start(text[i + 1]))) {
      out += c;
      continue;
    }
    if (text[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    const std::string_view name = text.substr(i + 1, end - i - 1);
    const auto found = values.find(name);
    if (found == values.end()) return fail(fmt::format("no value named {}", name));
    // Points into `values` and moves down the fields without copying. "$V." and "$V.5" name V
    // alone, and what follows is copied as text.
    const boost::json::value* value = &found->second;
    // $V.KEY names a field of a kept object, $V.KEY.KEY2 a field of that, and so on.
    while (end + 1 < text.size() && text[end] == '.' && name_start(text[end + 1])) {
      std::size_t key_end = end + 1;
      while (key_end < text.size() && name_char(text[key_end])) ++key_end;
      const std::string_view key = text.substr(end + 1, key_end - end - 1);
      const boost::json::value* field = value->is_object() ? value->get_object().if_contains(key) : nullptr;
      if (field == nullptr) return fail(fmt::format("{} has no field {}", text.substr(i + 1, end - i - 1), key));
      value = field;
      end = key_end;
    }
    if (!in_string) out += json::write(*value);
    else if (value->is_string()) out += string_content(value->get_string());
    else out += string_content(json::write(*value));
    // The loop adds one and so goes on at `end`: in "[$V]" i becomes 2 and the ']' at 3 comes
    // next.
    i = end - 1;
  }
  return out;
}

Keeping keeping(std::string_view args) {
  const std::string_view whole = trim(args);
  // The last arrow decides and an earlier one is not tried: "a => b => V" gives "a => b" and V.
  const std::size_t arrow = whole.rfind("=>");
  if (arrow == std::string_view::npos) return {std::string(whole), std::nullopt};
  const std::string_view name = trim(whole.substr(arrow + 2));
  const bool apart = arrow == 0 || std::isspace(static_cast<unsigned char>(whole[arrow - 1])) != 0;
  bool a_name = !name.empty() && name_start(name.front());
  for (const char c : name) a_name = a_name && name_char(c);
  // Leaves an arrow inside JSON alone: in {"t":"a => b"} what follows it is b"}, which is no name.
  if (!apart || !a_name) return {std::string(whole), std::nullopt};
  return {std::string(trim(whole.substr(0, arrow))), std::string(name)};
}

Result<std::pair<std::string, std::string>> permission_asked(const boost::json::value& payload) {
  // Only the first element is looked at. Each lookup yields null when the one before it failed, so
  // a single test at the end covers every wrong shape.
  const auto* array = payload.if_array();
  const auto* asked = array != nullptr && !array->empty() ? array->front().if_object() : nullptr;
  const auto* session = asked != nullptr ? asked->if_contains("sessionId") : nullptr;
  const auto* request = asked != nullptr ? asked->if_contains("request") : nullptr;
  const auto* permission = request != nullptr && request->is_object() ? request->get_object().if_contains("permissionId") : nullptr;
  if (session == nullptr || !session->is_string() || permission == nullptr || !permission->is_string())
    return fail("a permissionRequest without a text sessionId and request.permissionId: " + json::write(payload));
  return std::pair(std::string(session->get_string()), std::string(permission->get_string()));
}

}  // namespace velkor::devkit
