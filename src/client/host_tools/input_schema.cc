#include "client/host_tools/input_schema.h"

#include "codec/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// The keywords of one schema object, found in one pass over its members.
struct Keywords {
  const bj::value* any_of = nullptr;
  const bj::value* one_of = nullptr;
  const bj::value* enum_ = nullptr;
  const bj::value* const_ = nullptr;
  const bj::value* type = nullptr;
  const bj::value* properties = nullptr;
  const bj::value* required = nullptr;
  const bj::value* additional = nullptr;
  const bj::value* items = nullptr;
  const bj::value* min_items = nullptr;
  const bj::value* max_items = nullptr;
  const bj::value* min_length = nullptr;
  const bj::value* max_length = nullptr;
  const bj::value* minimum = nullptr;
  const bj::value* maximum = nullptr;
  const bj::value* exclusive_minimum = nullptr;
  const bj::value* exclusive_maximum = nullptr;
};

// `key`, whose size is that of `literal`, equals it.
template <std::size_t N>
bool is(std::string_view key, const char (&literal)[N]) {
  return std::memcmp(key.data(), literal, N - 1) == 0;
}

Keywords read_keywords(const bj::object& schema) {
  Keywords k;
  for (const bj::key_value_pair& member : schema) {
    const std::string_view key = member.key();
    const bj::value* v = &member.value();
    switch (key.size()) {
      case 4:
        if (is(key, "type")) k.type = v;
        else if (is(key, "enum")) k.enum_ = v;
        break;
      case 5:
        if (is(key, "anyOf")) k.any_of = v;
        else if (is(key, "oneOf")) k.one_of = v;
        else if (is(key, "const")) k.const_ = v;
        else if (is(key, "items")) k.items = v;
        break;
      case 7:
        if (is(key, "minimum")) k.minimum = v;
        else if (is(key, "maximum")) k.maximum = v;
        break;
      case 8:
        if (is(key, "required")) k.required = v;
        else if (is(key, "minItems")) k.min_items = v;
        else if (is(key, "maxItems")) k.max_items = v;
        break;
      case 9:
        if (is(key, "minLength")) k.min_length = v;
        else if (is(key, "maxLength")) k.max_length = v;
        break;
      case 10:
        if (is(key, "properties")) k.properties = v;
        break;
      case 16:
        if (is(key, "exclusiveMinimum")) k.exclusive_minimum = v;
        else if (is(key, "exclusiveMaximum")) k.exclusive_maximum = v;
        break;
      case 20:
        if (is(key, "additionalProperties")) k.additional = v;
        break;
      default: break;
    }
  }
  return k;
}

enum class TypeName : std::uint8_t { null, boolean, integer, number, string, array, object, other };

TypeName type_name(std::string_view type) {
  switch (type.size()) {
    case 4: return is(type, "null") ? TypeName::null : TypeName::other;
    case 5: return is(type, "array") ? TypeName::array : TypeName::other;
    case 6:
      if (is(type, "number")) return TypeName::number;
      if (is(type, "string")) return TypeName::string;
      return is(type, "object") ? TypeName::object : TypeName::other;
    case 7:
      if (is(type, "boolean")) return TypeName::boolean;
      return is(type, "integer") ? TypeName::integer : TypeName::other;
    default: return TypeName::other;
  }
}

std::string compact_json(const bj::value& value) { return json::write(value); }

std::string joined_json(const bj::array& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    json::write(out, values[i]);
  }
  return out;
}

// A length or item bound: only a non-negative integer counts.
std::optional<std::uint64_t> count_bound(const bj::value* bound) {
  if (bound == nullptr) return std::nullopt;
  if (const std::uint64_t* u = bound->if_uint64()) return *u;
  if (const std::int64_t* i = bound->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<double> number_of(const bj::value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case bj::kind::int64: return static_cast<double>(v->get_int64());
    case bj::kind::uint64: return static_cast<double>(v->get_uint64());
    case bj::kind::double_: return v->get_double();
    default: return std::nullopt;
  }
}

// The shortest decimal that reads back to the same double, never with an exponent: 5, 2.5, 0.001.
std::string bound_text(double b) {
  std::array<char, 1100> buf{};  // the longest fixed form of a double, a subnormal's, is under 1100
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), b, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", b);
  return {buf.data(), r.ptr};
}

bool is_integral(double x) { return std::isfinite(x) && std::trunc(x) == x; }

// Characters, not bytes: every byte that does not continue a sequence starts one.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// How a number is stored, for equality: 3 (a non-negative integer, signed or unsigned in the
// tree), -3 and 3.0 are three different things.
enum class NumberForm : std::uint8_t { non_negative, negative, floating };

bool numbers_equal(const bj::value& a, const bj::value& b) {
  auto form = [](const bj::value& v) {
    if (v.is_double()) return NumberForm::floating;
    if (v.is_int64() && v.get_int64() < 0) return NumberForm::negative;
    return NumberForm::non_negative;
  };
  const NumberForm fa = form(a);
  if (fa != form(b)) return false;
  switch (fa) {
    case NumberForm::floating: return a.get_double() == b.get_double();
    case NumberForm::negative: return a.get_int64() == b.get_int64();
    case NumberForm::non_negative: {
      auto u = [](const bj::value& v) { return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64()); };
      return u(a) == u(b);
    }
  }
  return false;
}

// Equal as far as one level goes: kinds, scalars, sizes. Arrays and objects then need their children.
bool shallow_equal(const bj::value& a, const bj::value& b) {
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && numbers_equal(a, b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::null: return true;
    case bj::kind::bool_: return a.get_bool() == b.get_bool();
    case bj::kind::string: return a.get_string() == b.get_string();
    case bj::kind::array: return a.get_array().size() == b.get_array().size();
    case bj::kind::object: return a.get_object().size() == b.get_object().size();
    default: return false;
  }
}

// Where in the input a value lies, relative to the value above it.
struct Segment {
  enum class Kind : std::uint8_t { none, index, key } kind = Kind::none;
  std::size_t index = 0;
  std::string_view key;
};

// One value to check against one schema: the whole schema, or (from a list of type names) one name.
struct Check {
  const bj::value* schema = nullptr;
  const bj::value* value = nullptr;
  Segment segment;
  bool typed = false;
  std::string_view type;
};

enum class Outcome : std::uint8_t { descended, accepted, violated };

// A check that waits for the checks of its parts: the branches of anyOf or oneOf, the names of a
// type list, the elements of an array, the members of an object.
struct Frame {
  enum class Kind : std::uint8_t { branches, type_list, items, members } kind = Kind::branches;
  Segment self;  // the segment of the value this frame checks
  const bj::value* schema = nullptr;
  const bj::value* value = nullptr;
  const bj::array* list = nullptr;  // branches, type names, or the array checked
  std::size_t next = 0;
  std::optional<ToolInputSchemaViolation> first;  // the first branch's violation
  const bj::value* items = nullptr;
  const bj::object* properties = nullptr;
  const bj::value* additional = nullptr;
  const bj::object* object = nullptr;  // the object checked
  bool sorted = false;                 // its members are taken from `Walk::members_`, sorted
  std::size_t members_begin = 0;
  std::size_t members_end = 0;
};

// The validation as a loop over a stack of frames kept on the heap.
class Walk {
 public:
  explicit Walk(std::string_view base) : base_(base) {}

  std::optional<ToolInputSchemaViolation> run(const bj::value& schema, const bj::value& value) {
    Check check{.schema = &schema, .value = &value};
    for (;;) {
      Outcome outcome = evaluate(check);
      while (outcome != Outcome::descended) {
        if (frames_.empty()) {
          if (outcome == Outcome::accepted) return std::nullopt;
          return std::move(violation_);
        }
        outcome = resume(check, outcome);
      }
    }
  }

 private:
  std::string path(std::initializer_list<Segment> below) const {
    std::string out(base_);
    auto append = [&](const Segment& s) {
      switch (s.kind) {
        case Segment::Kind::none: break;
        case Segment::Kind::index: fmt::format_to(std::back_inserter(out), "[{}]", s.index); break;
        case Segment::Kind::key:
          out.push_back('.');
          out.append(s.key);
          break;
      }
    };
    for (const Segment& s : path_) append(s);
    for (const Segment& s : below) append(s);
    return out;
  }

  // The path of the frames on the stack is kept beside them, so that a violation costs the depth of
  // the value, not of the schema.
  void push(Frame frame) {
    if (frame.self.kind != Segment::Kind::none) path_.push_back(frame.self);
    frames_.push_back(std::move(frame));
  }
  void pop() {
    if (frames_.back().self.kind != Segment::Kind::none) path_.pop_back();
    frames_.pop_back();
  }

  Outcome violate(std::initializer_list<Segment> where, std::string expected, std::string actual) {
    violation_ = ToolInputSchemaViolation{path(where), std::move(expected), std::move(actual)};
    return Outcome::violated;
  }
  Outcome type_violation(const Check& check, std::string expected) {
    return violate({check.segment}, std::move(expected), std::string(describe_value(*check.value)));
  }

  Outcome evaluate(Check& check) {
    const bj::object* schema = check.schema->if_object();
    if (check.typed) return typed(check, read_keywords(*schema), check.type);
    if (schema == nullptr || schema->empty()) return Outcome::accepted;
    const Keywords k = read_keywords(*schema);
    if (k.any_of != nullptr && k.any_of->is_array()) return branches(check, k.any_of->get_array(), "anyOf");
    if (k.one_of != nullptr && k.one_of->is_array()) return branches(check, k.one_of->get_array(), "oneOf");
    if (k.enum_ != nullptr && k.enum_->is_array()) {
      const bj::array& values = k.enum_->get_array();
      for (const bj::value& v : values)
        if (tool_input_equal(*check.value, v)) return Outcome::accepted;
      return type_violation(check, "one of " + joined_json(values));
    }
    if (k.const_ != nullptr) {
      if (tool_input_equal(*check.value, *k.const_)) return Outcome::accepted;
      return type_violation(check, "constant " + compact_json(*k.const_));
    }
    if (k.type != nullptr) {
      if (const bj::string* name = k.type->if_string()) return typed(check, k, *name);
      if (const bj::array* names = k.type->if_array()) return type_list(check, *names);
      return Outcome::accepted;
    }
    if (k.properties != nullptr || k.required != nullptr || k.additional != nullptr) return typed(check, k, "object");
    return Outcome::accepted;
  }

  Outcome branches(Check& check, const bj::array& list, std::string_view keyword) {
    if (list.empty()) return type_violation(check, fmt::format("{} branch ()", keyword));
    push(Frame{.kind = Frame::Kind::branches, .self = check.segment, .value = check.value, .list = &list, .next = 1});
    check = Check{.schema = &list[0], .value = check.value};
    return Outcome::descended;
  }

  static std::optional<std::size_t> next_name(const bj::array& names, std::size_t from) {
    for (std::size_t i = from; i < names.size(); ++i)
      if (names[i].is_string()) return i;
    return std::nullopt;
  }

  Outcome type_list(Check& check, const bj::array& names) {
    const std::optional<std::size_t> first = next_name(names, 0);
    if (!first) return type_violation(check, describe_expected(*check.schema));
    push(Frame{.kind = Frame::Kind::type_list,
                            .self = check.segment,
                            .schema = check.schema,
                            .value = check.value,
                            .list = &names,
                            .next = *first + 1});
    check = Check{.schema = check.schema, .value = check.value, .typed = true, .type = names[*first].get_string()};
    return Outcome::descended;
  }

  Outcome typed(Check& check, const Keywords& k, std::string_view type) {
    const bj::value& v = *check.value;
    switch (type_name(type)) {
      case TypeName::null: return v.is_null() ? Outcome::accepted : type_violation(check, "null");
      case TypeName::boolean: return v.is_bool() ? Outcome::accepted : type_violation(check, "boolean");
      case TypeName::integer: return number(check, k, true);
      case TypeName::number: return number(check, k, false);
      case TypeName::string: return text(check, k);
      case TypeName::array: return array(check, k);
      case TypeName::object: return object(check, k);
      case TypeName::other: return Outcome::accepted;
    }
    return Outcome::accepted;
  }

  Outcome text(const Check& check, const Keywords& k) {
    const bj::string* text = check.value->if_string();
    if (text == nullptr) return type_violation(check, "string");
    const std::optional<std::uint64_t> min = count_bound(k.min_length);
    const std::optional<std::uint64_t> max = count_bound(k.max_length);
    if (!min && !max) return Outcome::accepted;
    const std::size_t length = character_count(*text);
    if (min && length < *min)
      return violate({check.segment}, fmt::format("string with minLength {}", *min), fmt::format("string length {}", length));
    if (max && length > *max)
      return violate({check.segment}, fmt::format("string with maxLength {}", *max), fmt::format("string length {}", length));
    return Outcome::accepted;
  }

  Outcome array(Check& check, const Keywords& k) {
    const bj::array* array = check.value->if_array();
    if (array == nullptr) return type_violation(check, "array");
    if (const std::optional<std::uint64_t> min = count_bound(k.min_items); min && array->size() < *min)
      return violate({check.segment}, fmt::format("array with minItems {}", *min), fmt::format("array length {}", array->size()));
    if (const std::optional<std::uint64_t> max = count_bound(k.max_items); max && array->size() > *max)
      return violate({check.segment}, fmt::format("array with maxItems {}", *max), fmt::format("array length {}", array->size()));
    if (k.items == nullptr || array->empty()) return Outcome::accepted;
    push(Frame{.kind = Frame::Kind::items, .self = check.segment, .value = check.value, .list = array, .items = k.items});
    return next_part(frames_.back(), check);
  }

  Outcome number(const Check& check, const Keywords& k, bool integer) {
    const std::string_view name = integer ? "integer" : "number";
    const std::optional<double> x = number_of(check.value);
    if (!x) return type_violation(check, std::string(name));
    if (integer && !is_integral(*x)) return type_violation(check, "integer");
    const struct {
      const bj::value* bound;
      std::string_view relation;
      bool (*fails)(double, double);
    } bounds[] = {
        {k.minimum, ">=", [](double v, double b) { return v < b; }},
        {k.exclusive_minimum, ">", [](double v, double b) { return v <= b; }},
        {k.maximum, "<=", [](double v, double b) { return v > b; }},
        {k.exclusive_maximum, "<", [](double v, double b) { return v >= b; }},
    };
    for (const auto& [bound, relation, fails] : bounds) {
      const std::optional<double> b = number_of(bound);
      if (b && fails(*x, *b))
        return violate({check.segment}, fmt::format("{} {} {}", name, relation, bound_text(*b)), compact_json(*check.value));
    }
    return Outcome::accepted;
  }

  Outcome object(Check& check, const Keywords& k) {
    const bj::object* object = check.value->if_object();
    if (object == nullptr) return type_violation(check, "object");
    const bj::object* properties = k.properties != nullptr ? k.properties->if_object() : nullptr;
    if (const bj::array* required = k.required != nullptr ? k.required->if_array() : nullptr) {
      for (const bj::value& element : *required) {
        const bj::string* name = element.if_string();
        if (name == nullptr || object->contains(*name)) continue;
        const bj::value* property = properties != nullptr ? properties->if_contains(*name) : nullptr;
        return violate({check.segment, Segment{.kind = Segment::Kind::key, .key = *name}},
                       property != nullptr ? describe_expected(*property) : "required value", "missing value");
      }
    }
    if (object->empty()) return Outcome::accepted;
    push(Frame{.kind = Frame::Kind::members,
               .self = check.segment,
               .value = check.value,
               .properties = properties,
               .additional = k.additional,
               .object = object});
    return next_part(frames_.back(), check);
  }

  // The members of the frame's object in ascending key order, from the first on. Only a violation
  // needs the order: the members are checked as they lie until one violates, then again sorted.
  void sort_members(Frame& frame) {
    const std::size_t begin = members_.size();
    for (const bj::key_value_pair& member : *frame.object) members_.push_back(&member);
    std::sort(members_.begin() + static_cast<std::ptrdiff_t>(begin), members_.end(),
              [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
    frame.sorted = true;
    frame.members_begin = begin;
    frame.members_end = members_.size();
    frame.next = begin;
  }

  // The next element or member of `frame` to check, into `check`; the frame is taken off when it
  // has none left or one violates.
  Outcome next_part(Frame& frame, Check& check) {
    Outcome outcome = Outcome::accepted;
    if (frame.kind == Frame::Kind::items) {
      if (frame.next < frame.list->size()) {
        const std::size_t i = frame.next++;
        check = Check{.schema = frame.items, .value = &(*frame.list)[i], .segment = {.kind = Segment::Kind::index, .index = i}};
        return Outcome::descended;
      }
    } else {
      for (;;) {
        const bj::key_value_pair* member = nullptr;
        if (frame.sorted) {
          if (frame.next == frame.members_end) break;
          member = members_[frame.next++];
        } else {
          if (frame.next == frame.object->size()) break;
          member = frame.object->begin() + frame.next++;
        }
        const Segment segment{.kind = Segment::Kind::key, .key = member->key()};
        const bj::value* schema = frame.properties != nullptr ? frame.properties->if_contains(member->key()) : nullptr;
        if (schema == nullptr && frame.additional != nullptr) {
          if (frame.additional->is_bool() && !frame.additional->get_bool()) {
            if (!frame.sorted) {
              sort_members(frame);
              continue;
            }
            outcome = violate({segment}, "no additional properties", std::string(describe_value(member->value())));
            break;
          }
          schema = frame.additional;
        }
        if (schema == nullptr) continue;
        check = Check{.schema = schema, .value = &member->value(), .segment = segment};
        return Outcome::descended;
      }
      if (frame.sorted) members_.resize(frame.members_begin);
    }
    pop();
    return outcome;
  }

  // The frame on top hears how the check it started ended.
  Outcome resume(Check& check, Outcome child) {
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::branches:
      case Frame::Kind::type_list: {
        if (child == Outcome::accepted) {
          pop();
          return Outcome::accepted;
        }
        if (!frame.first) frame.first = std::move(violation_);
        const std::optional<std::size_t> next = frame.kind == Frame::Kind::branches
                                                    ? (frame.next < frame.list->size() ? std::optional(frame.next) : std::nullopt)
                                                    : next_name(*frame.list, frame.next);
        if (next) {
          frame.next = *next + 1;
          if (frame.kind == Frame::Kind::branches) check = Check{.schema = &(*frame.list)[*next], .value = frame.value};
          else check = Check{.schema = frame.schema, .value = frame.value, .typed = true, .type = (*frame.list)[*next].get_string()};
          return Outcome::descended;
        }
        violation_ = std::move(frame.first);
        pop();
        return Outcome::violated;
      }
      case Frame::Kind::items:
      case Frame::Kind::members:
        if (child == Outcome::violated && frame.kind == Frame::Kind::members && !frame.sorted) {
          violation_.reset();
          sort_members(frame);
        } else if (child == Outcome::violated) {
          if (frame.kind == Frame::Kind::members) members_.resize(frame.members_begin);
          pop();
          return Outcome::violated;
        }
        return next_part(frame, check);
    }
    return Outcome::accepted;
  }

  std::string_view base_;
  std::vector<Frame> frames_;
  std::vector<Segment> path_;  // the frames' own segments that are not empty
  std::vector<const bj::key_value_pair*> members_;
  std::optional<ToolInputSchemaViolation> violation_;
};

}  // namespace

std::string ToolInputSchemaViolation::text() const {
  return fmt::format("ToolInputSchemaViolation at {}: expected {}, got {}", path, expected, actual);
}

std::optional<ToolInputSchemaViolation> validate_tool_input_at_path(const bj::value& schema, const bj::value& value,
                                                                    std::string_view path) {
  return Walk(path).run(schema, value);
}

std::string_view describe_value(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "boolean";
    case bj::kind::int64:
    case bj::kind::uint64: return "integer";
    case bj::kind::double_: return is_integral(value.get_double()) ? "integer" : "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

std::string describe_expected(const bj::value& schema) {
  const bj::object* object = schema.if_object();
  if (object == nullptr) return "value";
  const Keywords k = read_keywords(*object);
  if (k.enum_ != nullptr && k.enum_->is_array()) return "one of " + joined_json(k.enum_->get_array());
  if (k.const_ != nullptr) return "constant " + compact_json(*k.const_);
  if (k.type != nullptr) {
    if (const bj::string* name = k.type->if_string()) return std::string(*name);
    if (const bj::array* names = k.type->if_array()) {
      std::string out;
      for (const bj::value& name : *names) {
        const bj::string* text = name.if_string();
        if (text == nullptr) continue;
        if (!out.empty()) out += " | ";
        out.append(text->data(), text->size());
      }
      return out;
    }
  }
  if (k.properties != nullptr || k.required != nullptr || k.additional != nullptr) return "object";
  return "value";
}

bool tool_input_equal(const bj::value& a, const bj::value& b) {
  if (!shallow_equal(a, b)) return false;
  if (!a.is_structured()) return true;
  std::vector<std::pair<const bj::value*, const bj::value*>> todo;
  auto children = [&](const bj::value& x, const bj::value& y) {
    if (const bj::array* xs = x.if_array()) {
      const bj::array& ys = y.get_array();
      for (std::size_t i = 0; i < xs->size(); ++i) todo.emplace_back(&(*xs)[i], &ys[i]);
      return true;
    }
    const bj::object& yo = y.get_object();
    for (const bj::key_value_pair& member : x.get_object()) {
      const bj::value* other = yo.if_contains(member.key());
      if (other == nullptr) return false;
      todo.emplace_back(&member.value(), other);
    }
    return true;
  };
  if (!children(a, b)) return false;
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    if (!shallow_equal(*x, *y)) return false;
    if (x->is_structured() && !children(*x, *y)) return false;
  }
  return true;
}

}  // namespace velkor::client
