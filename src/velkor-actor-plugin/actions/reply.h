// The replies of an action call. Every call ends in exactly one of them (a deferred call in its task).
//
// reply_ok: the value as one CBOR item in the JSON-compatible form (codec/json_compat.h) through the
//   reply-ok slot. Null (`Null`), booleans and exit codes are written directly: F6, F4/F5, a CBOR
//   integer. A value that cannot be encoded is answered "encode action response: <outermost message>"
//   through the reply-error slot instead. Neither writes a log line.
// reply_ok_encoded: the same for bytes the caller encoded beforehand, or its encoding error.
// reply_err: the error's whole chain, outermost first, joined by ": ", written to the host's log as
//   "velkor action failed: <text>" (level 3), then handed to the reply-error slot.
// All three return as soon as the slot call has; any thread.
#pragma once

#include "codec/json_compat.h"
#include "support/bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <cstdint>
#include <string_view>
#include <type_traits>

namespace velkor::actions {

// The reply of an action without a result.
struct Null {};

// The exit code that waitShell and waitProcess answer with.
struct ExitCode {
  std::int32_t code = 0;
};

namespace detail {
Bytes null_reply();
Bytes bool_reply(bool value);
Bytes exit_code_reply(ExitCode value);
}  // namespace detail

void reply_ok_encoded(const plugin::HostCtx& host, std::uint64_t reply_id, Result<Bytes> encoded);

template <class T>
void reply_ok(const plugin::HostCtx& host, std::uint64_t reply_id, const T& value) {
  if constexpr (std::is_same_v<T, Null>) host.reply_result(reply_id, detail::null_reply());
  else if constexpr (std::is_same_v<T, bool>) host.reply_result(reply_id, detail::bool_reply(value));
  else if constexpr (std::is_same_v<T, ExitCode>) host.reply_result(reply_id, detail::exit_code_reply(value));
  else reply_ok_encoded(host, reply_id, cbor::encode_json_compat(value));
}

void reply_err(const plugin::HostCtx& host, std::uint64_t reply_id, const Error& error);

}  // namespace velkor::actions
