#include "codec/json.h"
#include "codec/read_errors.h"

#include "support/utf8.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace velkor::json {
namespace {

namespace bj = boost::json;

// The sizes Boost.JSON's containers can hold; the parser reports larger ones as errors.
struct Limits {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();
};

// Builds the value tree, reading numbers from their text and refusing repeated keys. A failure
// that is not a syntax error is kept in `failure`.
class Builder : public Limits {
 public:
  explicit Builder(std::string_view text) : text_(text) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    open_.push_back(Open{bj::array()});
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    open_.push_back(Open{bj::object()});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code& ec) { return close(ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return close(ec); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    string_.append(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (string_.empty()) return put(bj::string(s), ec);
    string_.append(s);
    bj::value v(std::move(string_));
    string_ = bj::string();
    return put(std::move(v), ec);
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    Open& top = open_.back();
    if (key_.empty()) {
      top.key.assign(s.data(), s.size());
    } else {
      key_.append(s.data(), s.size());
      top.key.swap(key_);
      key_.clear();
    }
    if (top.container.get_object().contains(top.key)) {
      failure = codec::read_errors::duplicate_field(printable(top.key));
      return stop(ec);
    }
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) { return number(s, approx, ec); }

  bool on_bool(bool b, bj::error_code& ec) { return put(b, ec); }
  bool on_null(bj::error_code& ec) { return put(nullptr, ec); }

  bj::value take() { return std::move(root_); }

  std::optional<std::string> failure;

 private:
  struct Open {
    bj::value container;
    std::string key;  // of the entry being read, in an object
  };

  static std::string printable(std::string_view s) {
    std::string quoted;
    detail::write_string(quoted, s);
    return quoted.substr(1, quoted.size() - 2);
  }

  bool stop(bj::error_code& ec) {
    ec = bj::error::exception;
    return false;
  }

  bool put(bj::value v, bj::error_code&) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (bj::array* a = open_.back().container.if_array()) {
      a->push_back(std::move(v));
    } else {
      Open& top = open_.back();
      top.container.get_object().emplace(top.key, std::move(v));
    }
    return true;
  }

  bool close(bj::error_code& ec) {
    bj::value done = std::move(open_.back().container);
    open_.pop_back();
    return put(std::move(done), ec);
  }

  // `approx` is the parser's own reading, good enough to tell an overflow from an underflow.
  bool number(bj::string_view last, double approx, bj::error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    bool ok = false;
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        ok = put(i, ec);
      } else if (std::uint64_t u = 0; text.front() != '-' && std::from_chars(begin, end, u).ec == std::errc()) {
        ok = put(u, ec);
      } else {
        ok = put_double(text, approx, ec);
      }
    } else {
      ok = put_double(text, approx, ec);
    }
    number_.clear();
    return ok;
  }

  bool put_double(std::string_view text, double approx, bj::error_code& ec) {
    const char* const end = text.data() + text.size();
    double d = 0.0;
    const auto r = std::from_chars(text.data(), end, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (!(std::fabs(approx) < 1.0)) {
        failure = "number out of range";
        if (text.data() >= text_.data() && text.data() < text_.data() + text_.size())
          *failure += " at offset " + std::to_string(text.data() - text_.data());
        return stop(ec);
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      failure = "unreadable number `" + std::string(text) + "`";
      return stop(ec);
    }
    return put(d, ec);
  }

  std::string_view text_;
  bj::value root_;
  std::vector<Open> open_;
  bj::string string_;
  std::string key_;
  std::string number_;
};

// Only checks the syntax; used to find where a syntax error lies.
struct Checker : Limits {
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t, bj::error_code&) { return true; }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options boost_options(const ParseOptions& options) {
  bj::parse_options o;
  o.max_depth = options.max_depth;
  return o;
}

// The parser does not say where it failed, but it reads in pieces and fails on the piece that holds
// the fault. So a first pass finds that piece, of 512 bytes, and a second walks it byte by byte.
// This runs only for a text already known to be bad, and reads it at most twice.
std::size_t fault_offset(std::string_view text, const bj::parse_options& options) {
  constexpr std::size_t piece = 512;
  std::size_t start = 0;
  {
    bj::basic_parser<Checker> checker(options);
    bj::error_code ec;
    for (; start < text.size(); start += piece) {
      const std::size_t n = std::min(piece, text.size() - start);
      const std::size_t used = checker.write_some(true, text.data() + start, n, ec);
      if (ec) break;
      if (used < n) return start + used;  // the document ended there
    }
    if (!ec) return text.size();
  }
  bj::basic_parser<Checker> checker(options);
  bj::error_code ec;
  if (start > 0) checker.write_some(true, text.data(), start, ec);
  for (std::size_t i = start; i < text.size() && !ec; ++i) {
    if (checker.write_some(true, text.data() + i, 1, ec) == 0 || ec) return i;
  }
  return text.size();
}

std::string what_is_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "unexpected end of input";
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return std::string("unexpected character `") + static_cast<char>(c) + "`";
  static constexpr char hex[] = "0123456789abcdef";
  return std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 15];
}

Error syntax_error(std::string_view text, const ParseOptions& options, bj::error_code ec) {
  const std::size_t offset = ec == bj::error::incomplete ? text.size() : fault_offset(text, boost_options(options));
  std::string what;
  if (ec == bj::error::too_deep) what = "nested deeper than " + std::to_string(options.max_depth) + " levels";
  else if (ec == bj::error::syntax || ec == bj::error::incomplete) what = what_is_at(text, offset);
  else what = ec.message();
  return Error("syntax error at offset " + std::to_string(offset) + ": " + what);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters a JSON string cannot hold as they are: 0 keeps, 1 has a short escape, 2 is \u00XX.
constexpr std::array<std::uint8_t, 256> escape_class = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  return t;
}();

void write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint8_t kind = escape_class[c];
    if (kind == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (kind == 2) {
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
  out.append(s.data() + run, s.size() - run);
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

Result<boost::json::value> parse(std::string_view text, ParseOptions options) {
  try {
    bj::basic_parser<Builder> parser(boost_options(options), text);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (parser.handler().failure) return fail(std::move(*parser.handler().failure));
    if (ec) return fail(syntax_error(text, options, ec));
    for (std::size_t i = used; i < text.size(); ++i)
      if (!is_space(text[i])) return fail("syntax error at offset " + std::to_string(i) + ": trailing characters");
    return parser.handler().take();
  } catch (const std::bad_alloc&) {
    return fail("out of memory reading a JSON document");
  } catch (const std::length_error&) {
    return fail("JSON document holds a string or container too large to keep");
  }
}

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

std::string describe(const boost::json::value& value) {
  std::string out;
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
    case bj::kind::uint64:
      out = "integer `";
      write_value(out, value);
      return out + "`";
    case bj::kind::double_:
      out = "floating point `";
      write_double(out, value.get_double());
      return out + "`";
    case bj::kind::string:
      out = "string ";
      write_string(out, value.get_string());
      return out;
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return out;
}

Error invalid_type(const boost::json::value& value, std::string_view expected) {
  return Error(codec::read_errors::invalid_type(describe(value), expected));
}

Error invalid_value(const boost::json::value& value, std::string_view expected) {
  return Error(codec::read_errors::invalid_value(describe(value), expected));
}

Error missing_field(std::string_view key) { return Error(codec::read_errors::missing_field(key)); }

Error unknown_variant(std::string_view got, const std::string_view* names, std::size_t count) {
  std::string quoted;
  write_string(quoted, got);  // the name as JSON shows it, escapes and all, without its quotes
  return Error(codec::read_errors::unknown_variant(quoted.substr(1, quoted.size() - 2), {names, count}));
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
