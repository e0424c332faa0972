// The actor's SQL storage, which the host owns: every statement of the plug-in goes through here.
//
// Statements are SQLite text with positional "?" placeholders. Parameters are JSON values, sent to the
// host as one CBOR array (`cbor_params`: shortest heads, floats in the shortest exact width, object
// keys in ascending byte order); rows come back as one CBOR array of maps, read into JSON objects
// keyed by column name (`decode_rows`). Each `query_rows` or `run_stmt` is one host call and keeps
// nothing: no connection, transaction or cache. A host failure is an error whose whole text is the
// host's; callers add their own context.
//
// The hot statements skip the JSON on both sides: `sql_params` writes known parameters straight into
// the host's form (the bytes `cbor_params` writes for the same values), `submit_query`/`submit_run`
// are the host call itself, and `RowViews` reads an answer where it lies, refusing what `decode_rows` refuses, in
// the same order and with the same texts, so that a row read either way gives the same result.
#pragma once

#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velkor::plugin::persistence {

using Row = boost::json::object;
using Params = boost::json::array;

// The rows the statement returns, in the host's order.
runtime::Task<Result<std::vector<Row>>> query_rows(const HostCtx& ctx, std::string_view sql, Params params);
// Runs a statement whose result is not wanted.
runtime::Task<Result<void>> run_stmt(const HostCtx& ctx, std::string_view sql, Params params);

Result<Bytes> cbor_params(const Params& params);
// Zero bytes, or any item that is not an array, give no rows; the array's elements that are maps are
// the rows, the others are skipped. A byte string, a tag other than a bignum that fits 64 bits, a map
// key that is not text or an integer outside the 64-bit ranges fails the whole answer.
Result<std::vector<Row>> decode_rows(std::span<const std::uint8_t> bytes);
// One item of an answer as `decode_rows` makes it, or its refusal.
Result<boost::json::value> row_value_json(const cbor::View& item);

// --- statements without JSON ---------------------------------------------------------------------

namespace detail {
inline std::size_t param_room(std::string_view s) { return s.size(); }
inline std::size_t param_room(const std::string& s) { return s.size(); }
inline std::size_t param_room(const boost::json::string& s) { return s.size(); }
inline std::size_t param_room(const char* s) { return std::string_view(s).size(); }
template <class T>
std::size_t param_room(const std::optional<T>& v) {
  return v ? param_room(*v) : 0;
}
template <class T>
  requires std::is_arithmetic_v<T> || std::same_as<T, std::nullptr_t>
std::size_t param_room(T) {
  return 0;
}

inline void write_param(cbor::Writer& w, std::string_view s) { w.text(s); }
inline void write_param(cbor::Writer& w, const std::string& s) { w.text(s); }
inline void write_param(cbor::Writer& w, const boost::json::string& s) { w.text(std::string_view(s)); }
inline void write_param(cbor::Writer& w, const char* s) { w.text(s); }
inline void write_param(cbor::Writer& w, std::nullptr_t) { w.null(); }
inline void write_param(cbor::Writer& w, bool v) { w.boolean(v); }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void write_param(cbor::Writer& w, T v) {
  if constexpr (std::is_signed_v<T>) w.signed_int(static_cast<std::int64_t>(v));
  else w.unsigned_int(static_cast<std::uint64_t>(v));
}
template <class T>
void write_param(cbor::Writer& w, const std::optional<T>& v) {
  if (v) write_param(w, *v);
  else w.null();
}
}  // namespace detail

// The parameter array of texts, integers, booleans, nulls and optional ones of them (none is null),
// sized once so that a long text is copied in once. Floats are left to `cbor_params`.
template <class... Args>
  requires(!(std::floating_point<std::remove_cvref_t<Args>> || ...))
Bytes sql_params(const Args&... args) {
  Bytes out = Bytes::with_capacity((std::size_t{9} + ... + (9 + detail::param_room(args))));
  cbor::Writer w(out);
  w.array(sizeof...(Args));
  (detail::write_param(w, args), ...);
  return out;
}

// One statement as one host call: awaited, the answer's bytes (a query's rows, for `RowViews`) or
// the host's failure, whose whole text is the host's.
inline HostCall submit_query(const HostCtx& ctx, std::string_view sql, Bytes params) {
  return ctx.submit_sql(SqlSlot::Query, sql, std::move(params));
}
inline HostCall submit_run(const HostCtx& ctx, std::string_view sql, Bytes params) {
  return ctx.submit_sql(SqlSlot::Run, sql, std::move(params));
}

// The rows of an answer, viewed in its bytes (which must outlive it): the maps of a top array.
class RowViews {
 public:
  // Fails as `decode_rows` fails on the same bytes; otherwise no answer, an item that is not an
  // array, or an array without maps has no rows.
  static Result<RowViews> of(std::span<const std::uint8_t> answer);

  // The first row, or none.
  std::optional<cbor::View> front() const;
  // Calls `f(cbor::View row)` for each row in order, until it fails.
  template <class F>
  Result<void> each(F&& f) const {
    if (!top_) return {};
    for (const cbor::View element : top_->elements())
      if (element.kind() == cbor::View::Kind::Map) TRY(f(element));
    return {};
  }

 private:
  std::optional<cbor::View> top_;  // an array
};

// The value of `column` in a row (the last of repeated keys), or none.
std::optional<cbor::View> row_column(const cbor::View& row, std::string_view column);
// A column read as the JSON rows read it: an integer within the signed 64-bit range, or none (a
// float, even a whole one, is none).
std::optional<std::int64_t> view_i64(const cbor::View& value);

// Milliseconds since the Unix epoch, truncated; 0 before it.
std::int64_t now_ms();
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Submits the actor's schema through the SQL-exec slot.
runtime::Task<Result<void>> migrate(const HostCtx& ctx);

}  // namespace velkor::plugin::persistence
