/*
 * Sends SQL statements to the host and reads its answers. Parameters are encoded as one CBOR array
 * before the call, so a value that cannot be encoded fails without reaching the host. An answer is
 * read in one of two ways: `decode_rows` copies it into JSON objects, while `RowViews` checks it
 * once and then gives views into the caller's bytes. Both ways refuse the same values with the
 * same messages, so the rules in `to_json` and `json_compatible` have to change together.
 */
#include "velkor-actor-plugin/persistence/gateway.h"

#include "codec/cbor_view.h"
#include "codec/json_compat.h"
#include "velkor-actor-plugin/persistence/schema.h"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cmath>

namespace velkor::plugin::persistence {

namespace bj = boost::json;
using runtime::Task;

namespace {

// One item of a host answer as JSON, or why it cannot be one. The answer passed validation, which
// bounds the nesting at 256 levels, so the recursion is bounded too.
Result<bj::value> to_json(const cbor::View& item) {
  using Kind = cbor::View::Kind;
  switch (item.kind()) {
    case Kind::Null: return bj::value(nullptr);
    case Kind::Bool: return bj::value(item.boolean());
    case Kind::Integer: {
      // CBOR integers run from -2^64 to 2^64 - 1, beyond either 64-bit type, so the comparisons
      // are made in 128 bits. 9223372036854775808 is kept as unsigned; -9223372036854775809 fits
      // neither type and fails.
      const __int128 v = item.integer().value();
      if (v < INT64_MIN) return fail("sqlite rows hold an integer below the 64-bit range");
      if (v > INT64_MAX) return bj::value(static_cast<std::uint64_t>(v));
      return bj::value(static_cast<std::int64_t>(v));
    }
    case Kind::Float: {
      const double d = item.number();
      // JSON has no NaN or infinity, so they become null.
      return std::isfinite(d) ? bj::value(d) : bj::value(nullptr);
    }
    case Kind::Text: {
      std::string scratch;
      return bj::value(bj::string(item.string(scratch)));
    }
    case Kind::Bytes: return fail("sqlite rows hold a byte string, which JSON cannot");
    case Kind::Tag: return fail(fmt::format("sqlite rows hold CBOR tag {}", item.tag_number()));
    case Kind::Array: {
      bj::array out;
      out.reserve(item.count());
      for (const cbor::View element : item.elements()) {
        // The first element that cannot be converted fails the whole item; no partial array is
        // returned.
        auto v = to_json(element);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
      }
      return bj::value(std::move(out));
    }
    case Kind::Map: {
      bj::object out;
      out.reserve(item.count());
      for (const auto& [key, value] : item.entries()) {
        if (key.kind() != Kind::Text) return fail("sqlite row has a key that is not text");
        auto v = to_json(value);
        if (!v) return std::unexpected(std::move(v.error()));
        std::string scratch;
        // emplace leaves the value alone when the key is there already: of repeated keys the last stays.
        if (auto [at, fresh] = out.emplace(key.string(scratch), std::move(*v)); !fresh) at->value() = std::move(*v);
      }
      return bj::value(std::move(out));
    }
  }
  return bj::value(nullptr);
}

// What `to_json` refuses, in the order it meets it, building nothing.
Result<void> json_compatible(const cbor::View& item) {
  using Kind = cbor::View::Kind;
  switch (item.kind()) {
    case Kind::Integer:
      // Only the lower bound matters: whatever lies above the signed range still fits the unsigned
      // type that `to_json` uses.
      if (item.integer().value() < INT64_MIN) return fail("sqlite rows hold an integer below the 64-bit range");
      return {};
    case Kind::Bytes: return fail("sqlite rows hold a byte string, which JSON cannot");
    case Kind::Tag: return fail(fmt::format("sqlite rows hold CBOR tag {}", item.tag_number()));
    case Kind::Array:
      for (const cbor::View element : item.elements()) TRY(json_compatible(element));
      return {};
    case Kind::Map:
      for (const auto& [key, value] : item.entries()) {
        // The key is tested before its value, as in `to_json`, so an entry with both faults gives
        // the same message on either way.
        if (key.kind() != Kind::Text) return fail("sqlite row has a key that is not text");
        TRY(json_compatible(value));
      }
      return {};
    default: return {};
  }
}

}  // namespace

Result<bj::value> row_value_json(const cbor::View& item) { return to_json(item); }

Result<RowViews> RowViews::of(std::span<const std::uint8_t> answer) {
  RowViews rows;
  // An empty answer, and below it a top item that is not an array, count as no rows and not as a
  // failure.
  if (answer.empty()) return rows;
  auto top = cbor::View::first(answer);
  if (!top) return fail("sqlite rows are not CBOR: " + top.error().text());
  if (top->kind() != cbor::View::Kind::Array) return rows;
  // Checks every element, also those that are not maps and will be skipped later, because
  // `decode_rows` fails on them too. `top_` is set only after all have passed.
  for (const cbor::View element : top->elements()) TRY(json_compatible(element));
  rows.top_ = *top;
  return rows;
}

std::optional<cbor::View> RowViews::front() const {
  if (top_)
    for (const cbor::View element : top_->elements())
      if (element.kind() == cbor::View::Kind::Map) return element;
  return std::nullopt;
}

std::optional<cbor::View> row_column(const cbor::View& row, std::string_view column) {
  // Runs through all entries and does not stop at the first match, so the last of repeated keys
  // wins, as it does in `to_json`.
  std::optional<cbor::View> found;
  for (const auto& [key, value] : row.entries())
    if (key.string_equals(column)) found = value;
  return found;
}

std::optional<std::int64_t> view_i64(const cbor::View& value) {
  if (value.kind() != cbor::View::Kind::Integer) return std::nullopt;
  const __int128 v = value.integer().value();
  // Refuses what does not fit instead of cutting it down to 64 bits.
  if (v < INT64_MIN || v > INT64_MAX) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Result<Bytes> cbor_params(const Params& params) {
  // Room for every parameter's head and every top-level text at once, so that a long text (a file's
  // content) is copied in once and never moved again by the buffer's growth.
  std::size_t room = 9;
  for (const bj::value& p : params) room += 9 + (p.is_string() ? p.get_string().size() : 0);
  Bytes out = Bytes::with_capacity(room);
  cbor::JsonCompatWriter w(out);
  w.raw().array(params.size());
  for (const bj::value& p : params) w.json(p);
  // The writer is asked once, after all parameters, and a failure discards the bytes written so
  // far.
  if (w.error()) return std::unexpected(*w.error());
  return out;
}

Result<std::vector<Row>> decode_rows(std::span<const std::uint8_t> bytes) {
  std::vector<Row> rows;
  if (bytes.empty()) return rows;
  auto top = cbor::View::first(bytes);
  if (!top) return fail("sqlite rows are not CBOR: " + top.error().text());
  if (top->kind() != cbor::View::Kind::Array) return rows;
  rows.reserve(top->count());
  for (const cbor::View element : top->elements()) {
    auto v = to_json(element);
    if (!v) return std::unexpected(std::move(v.error()));
    // Moves each object out of its JSON value; the rows own their data and no longer need the
    // answer's bytes.
    if (v->is_object()) rows.push_back(std::move(v->get_object()));
  }
  return rows;
}

// `ctx` and the text of `sql` are borrowed and must stay valid while the task runs; the parameters
// belong to the task.
Task<Result<std::vector<Row>>> query_rows(const HostCtx& ctx, std::string_view sql, Params params) {
  auto encoded = cbor_params(params);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  auto answer = co_await ctx.submit_sql(SqlSlot::Query, sql, std::move(*encoded));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_rows(answer->view());
}

Task<Result<void>> run_stmt(const HostCtx& ctx, std::string_view sql, Params params) {
  auto encoded = cbor_params(params);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));
  // Only success or failure is used; the bytes of the answer are dropped.
  auto answer = co_await ctx.submit_sql(SqlSlot::Run, sql, std::move(*encoded));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>();
}

std::int64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Times before the epoch are reported as 0, so the result is never negative.
  if (since.count() < 0) return 0;
  // Cuts off the part below a millisecond: 1234567 microseconds give 1234.
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

Task<Result<void>> migrate(const HostCtx& ctx) {
  auto answer = co_await ctx.db_exec(kActorSchema);
  // Runs the schema text as it stands, without parameters. A failure gets its own prefix, unlike
  // the statements above, which pass the host's error on unchanged.
  if (!answer) co_return fail("velkor schema migration failed: " + answer.error().text());
  co_return Result<void>();
}

}  // namespace velkor::plugin::persistence
