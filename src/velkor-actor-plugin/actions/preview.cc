#include "velkor-actor-plugin/actions/preview.h"

#include "client/fetch.h"
#include "velkor-actor-plugin/persistence/gateway.h"
#include "support/uuid.h"

#include <fmt/format.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <limits>

namespace velkor::actions {

using runtime::Task;
namespace bj = boost::json;

namespace preview {

std::string token_digest(std::string_view token) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, token.size(), reinterpret_cast<const std::uint8_t*>(token.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(std::size_t{2} * SHA256_DIGEST_SIZE);
  for (const std::uint8_t b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Task<Result<void>> expire(plugin::HostCtx ctx, std::string token) {
  co_return co_await plugin::persistence::run_stmt(ctx, "DELETE FROM velkor_preview_tokens WHERE token = ?",
                                                   plugin::persistence::Params{bj::value(token_digest(token))});
}

namespace {

// A column as a signed 64-bit integer: 0 when missing, not an integer, or above the signed range.
std::int64_t integer_column(const plugin::persistence::Row& row, std::string_view name) {
  const bj::value* v = row.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return 0;
}

}  // namespace

Task<Result<std::optional<std::uint16_t>>> resolve(plugin::HostCtx ctx, std::string token) {
  const auto rows = CO_TRY(co_await plugin::persistence::query_rows(
      ctx, "SELECT port, expires_at FROM velkor_preview_tokens WHERE token = ?",
      plugin::persistence::Params{bj::value(token_digest(token))}));
  if (rows.empty()) co_return std::optional<std::uint16_t>();
  const std::int64_t expires_at = integer_column(rows.front(), "expires_at");
  const std::int64_t port = integer_column(rows.front(), "port");
  if (expires_at <= plugin::persistence::now_ms()) {
    CO_TRY(co_await expire(ctx, std::move(token)));
    co_return std::optional<std::uint16_t>();
  }
  co_return std::optional<std::uint16_t>(static_cast<std::uint16_t>(port & 0xFFFF));
}

std::int64_t expiry(std::int64_t created_at, std::uint64_t ttl_seconds) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t ttl_ms = kDefaultTtlMs;
  if (ttl_seconds != 0)
    ttl_ms = ttl_seconds > static_cast<std::uint64_t>(max / 1000) ? max : static_cast<std::int64_t>(ttl_seconds * 1000);
  return created_at > max - ttl_ms ? max : created_at + ttl_ms;
}

}  // namespace preview

void velkor_json_compat(cbor::JsonCompatWriter& w, const Base64Body& body) {
  w.raw().array(2);
  w.raw().text("$Uint8Array");
  w.raw().text(body.text);
}

namespace fetching {

std::string printable_or_empty(std::string_view value) {
  const bool printable = std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
  return printable ? std::string(value) : std::string();
}

Task<Result<FetchResponseDto>> vm_fetch(ActionContext cx, std::uint16_t port, std::string path,
                                        std::optional<FetchOptions> options) {
  FetchOptions o = options.value_or(FetchOptions{});
  auto request = client::HttpRequest::make(o.method.value_or("GET"), std::move(path));
  if (!request) co_return fail(std::move(request.error()));
  if (o.headers)
    for (const auto& [name, value] : *o.headers) CO_TRY(request->headers.append(name, value));
  if (o.body) request->body = std::move(o.body->bytes);
  auto response = CO_TRY(co_await client::Network(cx.vm).fetch_encoded(port, std::move(*request)));
  FetchResponseDto out;
  out.status = response.status;
  out.status_text = response.status_text.value_or("");
  for (const client::HttpHeader& h : response.headers.entries())
    out.headers.insert_or_assign(h.name, printable_or_empty(h.value));
  out.body = Base64Body{response.body_base64, std::move(response.holder)};
  co_return out;
}

Task<Result<SignedPreviewUrlDto>> create_signed_preview_url(ActionContext cx, std::uint16_t port,
                                                            std::uint64_t ttl_seconds) {
  std::string token = random_uuid_v4();
  const std::int64_t created_at = plugin::persistence::now_ms();
  const std::int64_t expires_at = preview::expiry(created_at, ttl_seconds);
  CO_TRY(co_await plugin::persistence::run_stmt(
      cx.host, "INSERT INTO velkor_preview_tokens (token, port, created_at, expires_at) VALUES (?, ?, ?, ?)",
      plugin::persistence::Params{bj::value(preview::token_digest(token)), bj::value(port), bj::value(created_at),
                                  bj::value(expires_at)}));
  co_return SignedPreviewUrlDto{fmt::format("/request/preview/{}", token), token, port, static_cast<double>(expires_at)};
}

Task<Result<void>> expire_signed_preview_url(ActionContext cx, std::string token) {
  return preview::expire(cx.host, std::move(token));
}

}  // namespace fetching
}  // namespace velkor::actions
