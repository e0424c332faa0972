/*
 * Packs outgoing ACP messages into namespaced envelopes and unpacks incoming ones, comparing the
 * namespace before decoding any payload.
 */
#include "acp-protocol/messages.h"

#include "codec/bare.h"
#include "codec/debug_form.h"

#include <fmt/format.h>

namespace velkor::acp {
namespace {

// Callers pass the whole union struct, not the alternative it holds, so the payload also records
// which variant follows.
template <class Message>
sidecar::ExtEnvelope wrap(const Message& message) {
  return {.namespace_ = std::string(acp_namespace), .payload = bare::encode(message)};
}

}  // namespace

sidecar::ExtEnvelope request_envelope(const AcpRequest& request) { return wrap(request); }

sidecar::ExtEnvelope callback_response_envelope(const AcpCallbackResponse& response) { return wrap(response); }

Result<AcpResponse> response_from(const sidecar::ExtEnvelope& envelope) {
  // BARE bytes don't describe their own type, so a foreign payload could decode into a plausible
  // but wrong message.
  if (envelope.namespace_ != acp_namespace) return fail(fmt::format("unexpected ACP Ext namespace: {}", envelope.namespace_));
  auto response = bare::decode<AcpResponse>(envelope.payload.span());
  if (!response) return fail(fmt::format("failed to decode ACP response: {}", response.error().text()));
  return response;
}

Result<AcpEvent> event_from(const sidecar::ExtEnvelope& envelope) {
  if (envelope.namespace_ != acp_namespace) return fail("unknown extension namespace");
  // Adds no prefix to a decode error, unlike the other two readers.
  return bare::decode<AcpEvent>(envelope.payload.span());
}

Result<AcpCallback> callback_from(const sidecar::ExtEnvelope& envelope) {
  if (envelope.namespace_ != acp_namespace) return fail("unknown extension namespace");
  auto callback = bare::decode<AcpCallback>(envelope.payload.span());
  // The differing text separates a malformed callback from a foreign envelope.
  if (!callback) return fail(fmt::format("invalid ACP callback: {}", callback.error().text()));
  return callback;
}

}  // namespace velkor::acp
