#include "codec/json.h"
#include "codec/json_string_scan.h"

#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace velkor::json {
namespace {

namespace bj = boost::json;

// The escape of each byte a JSON string cannot hold as it is (a quote, a backslash, a control
// character): its length (2 or 6) and its text.
struct Escape {
  std::uint8_t size = 0;
  std::array<char, 8> text{};
};
constexpr std::array<Escape, 256> escapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<Escape, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = {6, {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]}};
  const std::pair<char, char> short_forms[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                               {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& [c, e] : short_forms) t[static_cast<unsigned char>(c)] = {2, {'\\', e}};
  return t;
}();

// Calls `f` with each byte of `s` that a string cannot hold as it is, in order: found as one mask per
// block of 64 bytes (then 16, then one at a time), so that text dense with escapes is looked at once.
template <class F>
void for_each_stop(const char* p, const char* end, F&& f) {
  for (; end - p >= 64; p += 64)
    for (std::uint64_t mask = scan::stop_mask64(p); mask != 0; mask &= mask - 1) f(p + std::countr_zero(mask));
  for (; end - p >= 16; p += 16)
    for (std::uint32_t mask = scan::stop_mask16(p); mask != 0; mask &= mask - 1) f(p + std::countr_zero(mask));
  for (; p != end; ++p)
    if (scan::is_stop(*p)) f(p);
}

// Room kept after a string for what follows it (closing brackets, a comma, the next key), so that a
// large string is not moved again for a few bytes.
constexpr std::size_t kRoomAfter = 64;

// `s` quoted and escaped, in two passes: the escapes are counted, so that the output grows once to
// its final size, then the plain runs and the escapes between them are written straight into it.
void write_quoted(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  std::size_t growth = 0;
  for_each_stop(begin, end, [&](const char* stop) { growth += escapes[static_cast<unsigned char>(*stop)].size - 1u; });
  out.reserve(out.size() + s.size() + growth + 2 + kRoomAfter);
  out.push_back('"');
  if (growth == 0) {
    out.append(s);
  } else {
    const std::size_t at = out.size();
    const std::size_t size = at + s.size() + growth;
    // The size is returned as asked, not as passed: the standard library may pass the room it made.
    out.resize_and_overwrite(size, [&](char* buf, std::size_t) noexcept {
      char* o = buf + at;
      const char* run = begin;  // the plain bytes from here on are not written yet
      for_each_stop(begin, end, [&](const char* stop) {
        const auto n = static_cast<std::size_t>(stop - run);
        std::memcpy(o, run, n);
        o += n;
        const Escape& e = escapes[static_cast<unsigned char>(*stop)];
        std::memcpy(o, e.text.data(), 2);
        if (e.size > 2) std::memcpy(o + 2, e.text.data() + 2, e.size - 2u);
        o += e.size;
        run = stop + 1;
      });
      std::memcpy(o, run, static_cast<std::size_t>(end - run));
      return size;
    });
  }
  out.push_back('"');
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
  if (utf8::is_valid(s)) write_quoted(out, s);
  else write_quoted(out, utf8::lossy(s));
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
