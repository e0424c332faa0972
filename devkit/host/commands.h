// The parts of velkor-dev-host's command language that are plain text: values kept under names and
// put into later commands, the "=> NAME" that keeps an action's reply, and what a permissionRequest
// broadcast asks.
//
// Values. `action NAME ARGS => V` keeps the reply's value (its JSON view) under V; later commands
// name it as $V, where V is a letter or "_" followed by letters, digits and "_". Outside a JSON
// string $V stands for the value's JSON text; inside one (between unescaped double quotes) for its
// characters within that string: a text value's own characters, any other value's JSON text, each
// escaped as the string needs. "$$" is one "$"; a "$" before anything else stays as it is; a name
// without a value is an error. $V.KEY names the field KEY of an object V (and $V.KEY.KEY2 a field of
// that), an error where there is none. So with V = "s1", both [$V] and ["$V"] read ["s1"], and
// ["id: $V"] reads ["id: s1"]; with V = {"a":1}, [$V] reads [{"a":1}] and ["$V"] reads ["{\"a\":1}"].
#pragma once

#include "support/result.h"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::devkit {

using Values = std::map<std::string, boost::json::value, std::less<>>;

// `text` with each $NAME replaced as above, or "no value named NAME".
Result<std::string> substitute(std::string_view text, const Values& values);

// An action command's arguments split from a trailing "=> NAME": the arguments before it (trimmed)
// and the name; the whole text, trimmed, and no name when it ends otherwise.
struct Keeping {
  std::string args;
  std::optional<std::string> name;
};
Keeping keeping(std::string_view args);

// The session id and permission id of a permissionRequest broadcast, whose payload is
// [{"sessionId": S, "request": {"permissionId": P, ...}, ...}], or what it lacks.
Result<std::pair<std::string, std::string>> permission_asked(const boost::json::value& payload);

}  // namespace velkor::devkit
