// Any bytes as the CBOR parameters of a statement the devkit host runs: `SELECT ?1, ..., ?n` with n
// (0..8) from the first byte, as a query or as a run. Parameters that are not an array, or hold a
// value with no SQL type (an array, a map, a tag) or an integer outside 64 bits, fail the statement
// with a text; otherwise it succeeds, and the query's one row gives back each bound value as SQLite
// keeps it: null, a boolean as 0 or 1, the integer, the double (not-a-number becomes null), the text's
// and the byte string's bytes (an empty byte string as null), and null for a placeholder left unbound.
// Every buffer the host hands back is released once, and the host's ledger stays whole.
#include "codec/cbor_reader.h"
#include "devkit/host/host_context.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

namespace cbor = velkor::cbor;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

struct Outcome {
  bool called = false;
  std::int32_t status = 0;
  velkor::Bytes bytes;
};

void completed(void* user, SendResult result) {
  auto& out = *static_cast<Outcome*>(user);
  check(!out.called);
  out.called = true;
  out.status = result.status;
  if (result.buf.cap != 0) out.bytes = velkor::Bytes(std::span<const std::uint8_t>(result.buf.data, result.buf.len));
  if (result.buf.free != nullptr) result.buf.free(result.buf.data, result.buf.len, result.buf.cap);
}

// A buffer of ours the host reads and then gives back.
OwnedBuf lend(const std::uint8_t* data, std::size_t len) {
  static const auto nothing = [](std::uint8_t*, std::size_t, std::size_t) {};
  return OwnedBuf{const_cast<std::uint8_t*>(data), len, len, +nothing};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

velkor::devkit::HostContext& host() {
  static auto* h = new velkor::devkit::HostContext(velkor::devkit::HostContext::Options{});  // lives as long as the process
  return *h;
}

bool has_sql_type(const cbor::Value& v) {
  using Kind = cbor::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Bool:
    case Kind::Float:
    case Kind::Text:
    case Kind::Bytes: return true;
    case Kind::Integer: {
      const __int128 i = v.get<cbor::Integer>()->value();
      return i >= INT64_MIN && i <= INT64_MAX;
    }
    default: return false;
  }
}

// The value a column gives back for the parameter `param`.
bool kept(const cbor::Value& param, const cbor::Value& column) {
  using Kind = cbor::Value::Kind;
  switch (param.kind()) {
    case Kind::Null: return column.is_null();
    case Kind::Bool: return column == cbor::Value(*param.get<bool>() ? 1 : 0);
    case Kind::Integer: return column == param;
    case Kind::Float: {
      const double d = *param.get<double>();
      if (std::isnan(d)) return column.is_null();
      const double* got = column.get<double>();
      return got != nullptr && *got == d;
    }
    case Kind::Text: return column == param;
    case Kind::Bytes: return column == param || (param.get<velkor::Bytes>()->size() == 0 && column.is_null());
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  const int n = data[0] % 9;
  const bool query = (data[0] / 9) % 2 == 0;
  const std::span<const std::uint8_t> params(data + 1, size - 1);
  std::string sql = "SELECT 0 AS none";
  if (n > 0) {
    sql = "SELECT ";
    for (int i = 1; i <= n; ++i) sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
  }

  auto& h = host();
  const ActorHostApi api = h.table();
  Outcome out;
  (query ? api.sql_query : api.sql_run)(api.ctx, completed, &out,
                                         lend(reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()),
                                         lend(params.data(), params.size()));
  check(out.called);
  const velkor::devkit::BufferLedger buffers = velkor::devkit::host_buffers();
  check(h.imbalance().empty() && buffers.given == buffers.freed && buffers.bad_frees == 0);

  const auto read = cbor::read(params);
  const cbor::Array* elements = read ? read->value.get<cbor::Array>() : nullptr;
  bool bindable = elements != nullptr;
  if (bindable)
    for (const cbor::Value& e : *elements) bindable = bindable && has_sql_type(e);
  if (!bindable) {
    check(out.status == 1 && out.bytes.size() > 0);
    return 0;
  }
  check(out.status == 0);
  if (!query) {
    check(out.bytes.size() == 0);
    return 0;
  }
  const auto rows = cbor::read(out.bytes.span());
  check(rows.has_value() && rows->size == out.bytes.size());
  const cbor::Array* list = rows->value.get<cbor::Array>();
  check(list != nullptr && list->size() == 1);
  const cbor::Map* row = (*list)[0].get<cbor::Map>();
  check(row != nullptr && row->size() == static_cast<std::size_t>(n == 0 ? 1 : n));
  for (int i = 0; i < n; ++i) {
    const cbor::Value& column = (*row)[static_cast<std::size_t>(i)].value;
    if (static_cast<std::size_t>(i) < elements->size()) check(kept((*elements)[static_cast<std::size_t>(i)], column));
    else check(column.is_null());
  }
  return 0;
}
