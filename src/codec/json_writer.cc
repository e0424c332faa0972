#include "codec/json.h"
#include "codec/json_string_scan.h"

#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace velkor::json {
namespace {

namespace bj = boost::json;

using scan::plain_end;

// Characters a JSON string cannot hold as they are: 0 keeps, 1 has a short escape, 2 is \u00XX.
constexpr std::array<std::uint8_t, 256> escape_class = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  return t;
}();

// Runs that need no escape are found a block at a time (plain_end) and appended whole.
void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    bool high = false;
    const char* stop = plain_end(p, end, high);
    out.append(p, static_cast<std::size_t>(stop - p));
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    p = stop + 1;
    if (escape_class[c] == 2) {
      const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.append(u, sizeof u);
      continue;
    }
    out.push_back('\\');
    switch (c) {
      case '\b': out.push_back('b'); break;
      case '\f': out.push_back('f'); break;
      case '\n': out.push_back('n'); break;
      case '\r': out.push_back('r'); break;
      case '\t': out.push_back('t'); break;
      default: out.push_back(static_cast<char>(c)); break;
    }
  }
}

template <class I>
void write_integer(std::string& out, I i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void write_value(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); return;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return;
    case bj::kind::int64: write_integer(out, v.get_int64()); return;
    case bj::kind::uint64: write_integer(out, v.get_uint64()); return;
    case bj::kind::double_: detail::write_double(out, v.get_double()); return;
    case bj::kind::string: detail::write_string(out, v.get_string()); return;
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, e);
      }
      out.push_back(']');
      return;
    }
    case bj::kind::object: {
      const bj::object& object = v.get_object();
      std::vector<const bj::key_value_pair*> entries;
      entries.reserve(object.size());
      for (const bj::key_value_pair& e : object) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const bj::key_value_pair* e : entries) {
        if (!first) out.push_back(',');
        first = false;
        detail::write_string(out, e->key());
        out.push_back(':');
        write_value(out, e->value());
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace
std::string write(const boost::json::value& value) {
  std::string out;
  write_value(out, value);
  return out;
}

void write(std::string& out, const boost::json::value& value) { write_value(out, value); }

namespace detail {

void write_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  if (utf8::is_valid(s)) write_escaped(out, s);
  else write_escaped(out, utf8::lossy(s));
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, r.ptr);
  out.append(text);
  if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

std::string describe_integer(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe_integer(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }

std::string describe_double(double d) {
  std::string out = "floating point `";
  write_double(out, d);
  return out + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  write_string(out, s);
  return out;
}

std::string printable(std::string_view s) {
  std::string quoted;
  write_string(quoted, s);
  return quoted.substr(1, quoted.size() - 2);
}

void TextSink::integer(std::int64_t i) {
  separate();
  write_integer(out_, i);
  need_comma_ = true;
}

void TextSink::integer(std::uint64_t u) {
  separate();
  write_integer(out_, u);
  need_comma_ = true;
}

void TextSink::number(double d) {
  separate();
  write_double(out_, d);
  need_comma_ = true;
}

void TextSink::string(std::string_view s) {
  separate();
  write_string(out_, s);
  need_comma_ = true;
}

void TextSink::json(const boost::json::value& v) {
  separate();
  write_value(out_, v);
  need_comma_ = true;
}

void TextSink::key(std::string_view k) {
  separate();
  write_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void ValueSink::number(double d) {
  if (std::isfinite(d)) put(d);
  else put(nullptr);
}

void ValueSink::string(std::string_view s) { put(boost::json::string(s)); }

void ValueSink::begin_array() { open_.push_back(&put(boost::json::array())); }

void ValueSink::begin_object() { open_.push_back(&put(boost::json::object())); }

boost::json::value& ValueSink::put(boost::json::value v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return root_;
  }
  boost::json::value& top = *open_.back();
  if (boost::json::array* a = top.if_array()) {
    a->push_back(std::move(v));
    return a->back();
  }
  return top.get_object().insert_or_assign(key_, std::move(v)).first->value();
}

}  // namespace detail
}  // namespace velkor::json
