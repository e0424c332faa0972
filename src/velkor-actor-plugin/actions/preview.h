// HTTP into the VM's ports for the actor's clients: `vmFetch` sends one request and answers with the
// whole response; `createSignedPreviewUrl` hands out a link "/request/preview/<token>" to a VM port,
// valid for a time (one hour when the time given is 0); `expireSignedPreviewUrl` withdraws one.
//
// A token is a bearer credential, so the table never holds it: its `token` column keeps the lower-case
// hexadecimal SHA-256 of the token, and every lookup and deletion goes by that digest. The link and
// the reply carry the token itself (a random version-4 UUID). Rows live in the actor's storage, so a
// link outlives sleep and wake; only its withdrawal, or a request that finds it expired, removes it.
#pragma once

#include "codec/json_compat.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::actions {

// Bytes held as their base64 text, which whoever fills it has checked to be canonical, and written
// as the "$Uint8Array" pair of those bytes: a fetch's body goes out as the sidecar's text holds it.
struct Base64Body {
  std::string_view text;
  std::shared_ptr<const void> holder;  // what keeps `text`
};
void velkor_json_compat(cbor::JsonCompatWriter& w, const Base64Body& body);

struct FetchResponseDto {
  std::uint16_t status = 0;
  std::string status_text;                     // empty when the VM gave none
  std::map<std::string, std::string> headers;  // lower-case names; of repeated names the last value
  Base64Body body;
};
VELKOR_RECORD(FetchResponseDto, (status, status_text, headers, body), codec::camel_case)

struct SignedPreviewUrlDto {
  std::string path;
  std::string token;
  std::uint16_t port = 0;
  double expires_at = 0;  // milliseconds since the Unix epoch
};
VELKOR_RECORD(SignedPreviewUrlDto, (path, token, port, expires_at), codec::camel_case)

namespace preview {

inline constexpr std::int64_t kDefaultTtlMs = 3'600'000;

// What the table keeps of a token: its SHA-256, as 64 lower-case hexadecimal digits.
std::string token_digest(std::string_view token);
// Deletes the token's row; no row is no error.
runtime::Task<Result<void>> expire(plugin::HostCtx ctx, std::string token);
// The token's VM port while the token is stored and unexpired; an expired one is deleted (none, or
// the deletion's error).
runtime::Task<Result<std::optional<std::uint16_t>>> resolve(plugin::HostCtx ctx, std::string token);
// created_at + ttl (0: one hour), in milliseconds, held at the largest signed 64-bit value.
std::int64_t expiry(std::int64_t created_at, std::uint64_t ttl_seconds);

}  // namespace preview

namespace fetching {

runtime::Task<Result<FetchResponseDto>> vm_fetch(ActionContext cx, std::uint16_t port, std::string path,
                                                 std::optional<FetchOptions> options);
runtime::Task<Result<SignedPreviewUrlDto>> create_signed_preview_url(ActionContext cx, std::uint16_t port,
                                                                     std::uint64_t ttl_seconds);
runtime::Task<Result<void>> expire_signed_preview_url(ActionContext cx, std::string token);

// The reply's text of one header value: the value when every byte is a tab or printable ASCII.
std::string printable_or_empty(std::string_view value);

}  // namespace fetching
}  // namespace velkor::actions
