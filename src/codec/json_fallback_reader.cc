/*
 * One pass of Boost.JSON's event parser drives a handler that appends a slot for each value and
 * key in the order they are met, and fills in a container's slot once its end is known. Numbers
 * are converted again from their characters, so the values the parser computed are not stored. A
 * failure found by the handler takes precedence over the parser's error code. For a syntax error
 * the text is parsed again by a handler that builds nothing, to learn the offset for the message.
 */
#include "codec/json_fallback_reader.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace velkor::json {
namespace {

namespace bj = boost::json;

}  // namespace

// Lays the text out in a document's slots, reading numbers from their text. A failure that is not a
// syntax error is kept in `failure`.
class DocumentBuilder : public Limits {
 public:
  DocumentBuilder(std::string_view text, Document& doc) : text_(text), doc_(doc) {
    // Unescaped texts are never longer than their source.
    doc_.texts_.reserve(text.size());
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) { return open(Kind::array); }
  bool on_object_begin(bj::error_code&) { return open(Kind::object); }
  bool on_array_end(std::size_t n, bj::error_code&) { return close(n); }
  bool on_object_end(std::size_t n, bj::error_code&) { return close(n); }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return text_part(s); }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return text_end(s); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return text_part(s); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return text_end(s); }

  // A number can arrive in pieces; they gather here until the event that carries the last one,
  // which `number` joins to them.
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser picks this event only for a value that fits, so `number` does not reach
  // `put_double` and the 0.0 goes unread. An integer too large for 64 bits comes through
  // `on_double`.
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, 0.0, ec); }
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) { return number(s, approx, ec); }

  bool on_bool(bool b, bj::error_code&) { return put(Kind::boolean, b ? 1 : 0); }
  bool on_null(bj::error_code&) { return put(Kind::null, 0); }

  // The whole reading: the document, or the failure worded as `Document::read` words it.
  static Result<Document> read(std::string_view text, const ParseOptions& options);

  // Set before `stop`, and looked at by `read` before the error code.
  std::optional<std::string> failure;

 private:
  using Slot = Document::Slot;

  // A handler that returns false has to set an error code. This one only ends the parse; the
  // wording is in `failure`.
  bool stop(bj::error_code& ec) {
    ec = bj::error::exception;
    return false;
  }

  bool put(Kind kind, std::uint64_t a, std::uint64_t b = 0, bool negative_zero = false) {
    doc_.slots_.push_back(
        Slot{.a = a, .b = static_cast<std::uint32_t>(b), .kind = kind, .negative_zero = negative_zero});
    return true;
  }

  // The index is taken before the push, so it names the container's own slot. Its `a` and `b` stay
  // 0 until `close`.
  bool open(Kind kind) {
    open_.push_back(doc_.slots_.size());
    return put(kind, 0);
  }

  // Ends the innermost open container. For `[1,[2]]` the slots are outer, 1, inner, 2: the inner
  // one closes with a = 4, b = 1, then the outer one with a = 4, b = 2.
  bool close(std::size_t n) {
    Slot& s = doc_.slots_[open_.back()];
    open_.pop_back();
    s.a = doc_.slots_.size();
    s.b = static_cast<std::uint32_t>(n);
    return true;
  }

  // Only the first piece records where the text starts. A flag tells this, since 0 is a valid
  // start.
  bool text_part(bj::string_view s) {
    if (!in_text_) {
      in_text_ = true;
      text_start_ = doc_.texts_.size();
    }
    doc_.texts_.append(s.data(), s.size());
    return true;
  }

  // The last piece goes through `text_part` too, so a text given whole, even an empty one, gets
  // its start. Keys become string slots like values: `{"ab":"c"}` gives the object, then (0, 2),
  // then (2, 1) as offset and length.
  bool text_end(bj::string_view s) {
    text_part(s);
    in_text_ = false;
    return put(Kind::string, text_start_, doc_.texts_.size() - text_start_);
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
    // Without a point or exponent the narrowest reading wins: 9223372036854775807 is int64,
    // 9223372036854775808 is uint64, and 18446744073709551616 or -9223372036854775809 falls
    // through to double.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        ok = put(Kind::int64, static_cast<std::uint64_t>(i), 0, i == 0 && text.front() == '-');
      } else if (std::uint64_t u = 0; text.front() != '-' && std::from_chars(begin, end, u).ec == std::errc()) {
        ok = put(Kind::uint64, u);
      } else {
        ok = put_double(text, approx, ec);
      }
    } else {
      ok = put_double(text, approx, ec);
    }
    // Cleared only now, because `text` may be a view of it.
    number_.clear();
    return ok;
  }

  bool put_double(std::string_view text, double approx, bj::error_code& ec) {
    const char* const end = text.data() + text.size();
    double d = 0.0;
    const auto r = std::from_chars(text.data(), end, d);
    // `from_chars` gives this one code for both overflow and underflow and leaves `d` unchanged,
    // so `approx` decides: 1e400 is infinite there and fails, 1e-400 is near 0 and becomes a zero
    // with the sign of the text.
    if (r.ec == std::errc::result_out_of_range) {
      if (!(std::fabs(approx) < 1.0)) {
        failure = "number out of range";
        // A number joined from pieces lies in `number_`, not in the input, and has no offset to
        // report.
        if (text.data() >= text_.data() && text.data() < text_.data() + text_.size())
          *failure += " at offset " + std::to_string(text.data() - text_.data());
        return stop(ec);
      }
      d = text.front() == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != end) {
      failure = "unreadable number `" + std::string(text) + "`";
      return stop(ec);
    }
    return put(Kind::double_, std::bit_cast<std::uint64_t>(d));
  }

  std::string_view text_;
  Document& doc_;
  // Slots of the containers still open, innermost last; indices, because `slots_` may move as it
  // grows.
  std::vector<std::size_t> open_;
  bool in_text_ = false;
  std::size_t text_start_ = 0;
  std::string number_;
};

namespace {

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

// Everything but the depth keeps the parser's defaults. Builder and checker both get their options
// here, so they refuse the same texts.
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
      // `true` says more input follows, so a token cut at the edge of a piece is not an error.
      const std::size_t used = checker.write_some(true, text.data() + start, n, ec);
      if (ec) break;
      if (used < n) return start + used;  // the document ended there
    }
    // Each piece was accepted, so what is wrong is that the text ends too soon.
    if (!ec) return text.size();
  }
  bj::basic_parser<Checker> checker(options);
  bj::error_code ec;
  // A parser that has failed cannot go on, so a new one first takes the pieces already known to be
  // good. For a fault at offset 1000 that is 512 bytes, then single bytes up to 1000.
  if (start > 0) checker.write_some(true, text.data(), start, ec);
  for (std::size_t i = start; i < text.size() && !ec; ++i) {
    if (checker.write_some(true, text.data() + i, 1, ec) == 0 || ec) return i;
  }
  return text.size();
}

std::string what_is_at(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return "unexpected end of input";
  // Unsigned, so that a byte from 0x80 up gives valid indices into `hex`.
  const auto c = static_cast<unsigned char>(text[offset]);
  if (c >= 0x20 && c < 0x7f) return std::string("unexpected character `") + static_cast<char>(c) + "`";
  static constexpr char hex[] = "0123456789abcdef";
  return std::string("unexpected byte 0x") + hex[c >> 4] + hex[c & 15];
}

Error syntax_error(std::string_view text, const ParseOptions& options, bj::error_code ec) {
  // An incomplete text fails at its end, which needs no second parse.
  const std::size_t offset = ec == bj::error::incomplete ? text.size() : fault_offset(text, boost_options(options));
  std::string what;
  if (ec == bj::error::too_deep) what = "nested deeper than " + std::to_string(options.max_depth) + " levels";
  else if (ec == bj::error::syntax || ec == bj::error::incomplete) what = what_is_at(text, offset);
  else what = ec.message();
  return Error("syntax error at offset " + std::to_string(offset) + ": " + what);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

Result<Document> DocumentBuilder::read(std::string_view text, const ParseOptions& options) {
  // Growing the buffers or building a message may throw; callers get a failed `Result` instead.
  try {
    Document doc;
    bj::basic_parser<DocumentBuilder> parser(boost_options(options), text, doc);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // This comes before `ec`, which after `stop` holds only a placeholder.
    if (parser.handler().failure) return fail(std::move(*parser.handler().failure));
    if (ec) return fail(syntax_error(text, options, ec));
    // The parser stops after one complete value, so the rest is checked here: `[] x` fails at
    // offset 3.
    for (std::size_t i = used; i < text.size(); ++i)
      if (!is_space(text[i])) return fail("syntax error at offset " + std::to_string(i) + ": trailing characters");
    return doc;
  } catch (const std::bad_alloc&) {
    return fail(out_of_memory);
  } catch (const std::length_error&) {
    return fail(too_large);
  }
}

Result<Document> read_by_parser(std::string_view text, const ParseOptions& options) {
  return DocumentBuilder::read(text, options);
}

namespace detail {

Result<Document> read_reference(std::string_view text, ParseOptions options) { return read_by_parser(text, options); }

}  // namespace detail
}  // namespace velkor::json
