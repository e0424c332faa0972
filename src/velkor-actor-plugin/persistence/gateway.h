// The actor's SQL storage, which the host owns: every statement of the plug-in goes through here.
//
// Statements are SQLite text with positional "?" placeholders. Parameters are JSON values, sent to the
// host as one CBOR array (`cbor_params`: shortest heads, floats in the shortest exact width, object
// keys in ascending byte order); rows come back as one CBOR array of maps, read into JSON objects
// keyed by column name (`decode_rows`). Each `query_rows` or `run_stmt` is one host call and keeps
// nothing: no connection, transaction or cache. A host failure is an error whose whole text is the
// host's; callers add their own context.
#pragma once

#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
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

// Milliseconds since the Unix epoch, truncated; 0 before it.
std::int64_t now_ms();
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// Submits the actor's schema through the SQL-exec slot.
runtime::Task<Result<void>> migrate(const HostCtx& ctx);

}  // namespace velkor::plugin::persistence
