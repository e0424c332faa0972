// The check of a host tool's input against the tool's input schema, before a command invocation
// calls the tool.
//
// A small subset of JSON Schema, read as it is on every call and stopped at the first violation,
// which says where in the input ("$" for the whole, ".<key>" for a member, "[<i>]" for an element;
// keys written as they are), what the schema asked for and what was found. The keywords read:
//   anyOf, oneOf    the first branch that accepts the value decides; when none does, the first
//                   branch's violation (oneOf is read exactly as anyOf: several accepting
//                   branches are no violation); an empty list: "<keyword> branch ()"
//   enum, const     structural equality, in which numbers are equal only when stored alike: 3 and
//                   3.0 differ, so a number from a flag (always a double) equals no integer
//   type            a name, or a list of names of which one must accept; unknown names accept
//   properties, required, additionalProperties   objects; "required" alone also implies one
//   items, minItems, maxItems, minLength, maxLength   arrays and texts; a bound counts only as a
//                   non-negative integer without fraction (2.0, -1 and "2" are ignored); a text's
//                   length is counted in characters
//   minimum, maximum, exclusiveMinimum, exclusiveMaximum   numbers of any kind, compared as doubles
// Only the first of anyOf, oneOf, enum, const and type that a schema holds is read: an "enum"
// beside a "type" is all that is checked. Every other keyword is ignored, and a schema that is not
// an object (null, a boolean, a text) accepts everything, as does an "items" that is a list.
//
// Pure and thread-safe. The walk keeps its own stack on the heap, so no nesting of schema or input
// can exhaust the thread's stack; the input is what a bounded JSON reader or the flag parser made.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velkor::client {

struct ToolInputSchemaViolation {
  std::string path;
  std::string expected;
  std::string actual;  // the kind of the value found; for a number bound, the value itself

  // "ToolInputSchemaViolation at <path>: expected <expected>, got <actual>"
  std::string text() const;
  friend bool operator==(const ToolInputSchemaViolation&, const ToolInputSchemaViolation&) = default;
};

// Nothing when `value` conforms to `schema`; else the first violation, its path starting at `path`.
std::optional<ToolInputSchemaViolation> validate_tool_input_at_path(const boost::json::value& schema,
                                                                    const boost::json::value& value,
                                                                    std::string_view path);

// The kind of a value: "null", "boolean", "integer" (also a finite double without fraction),
// "number" (every other number), "string", "array", "object".
std::string_view describe_value(const boost::json::value& value);

// What a schema asks for, in one phrase: "one of <enum elements>", "constant <const>", the type
// name (or the names of a type list joined by " | "), "object" for a schema of properties, else
// "value".
std::string describe_expected(const boost::json::value& schema);

// Equality for "enum" and "const": structural, objects by key regardless of order, and numbers
// equal only when both are non-negative integers, both negative integers or both doubles, of
// equal value.
bool tool_input_equal(const boost::json::value& a, const boost::json::value& b);

}  // namespace velkor::client
