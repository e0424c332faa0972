#include "velkor-actor-plugin/actions/reply.h"

#include "codec/cbor_writer.h"

#include <fmt/format.h>

namespace velkor::actions {

namespace detail {

Bytes null_reply() {
  Bytes out;
  cbor::Writer(out).null();
  return out;
}

Bytes bool_reply(bool value) {
  Bytes out;
  cbor::Writer(out).boolean(value);
  return out;
}

Bytes exit_code_reply(ExitCode value) {
  Bytes out;
  cbor::Writer(out).signed_int(value.code);
  return out;
}

}  // namespace detail

void reply_ok_encoded(const plugin::HostCtx& host, std::uint64_t reply_id, Result<Bytes> encoded) {
  if (encoded) return host.reply_result(reply_id, std::move(*encoded));
  const auto& chain = encoded.error().chain();
  host.reply_err(reply_id, fmt::format("encode action response: {}", chain.empty() ? "" : chain.front()));
}

void reply_err(const plugin::HostCtx& host, std::uint64_t reply_id, const Error& error) {
  const std::string text = error.text();
  host.log(fmt::format("velkor action failed: {}", text));
  host.reply_err(reply_id, text);
}

}  // namespace velkor::actions
