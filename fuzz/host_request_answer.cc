// The client's answer to an agent's request as the devkit sidecar reads it (host_request_response in
// devkit/sidecar/vm_agents.h), from any bytes: the first byte says whether the rest is the payload of
// an ACP envelope or a whole answer payload. A response text is found exactly when the bytes read as
// the answer to a host request that holds one, and it is that text.
#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "devkit/sidecar/vm_agents.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  sidecar::SidecarResponsePayload payload;
  if (data[0] % 2 == 0) {
    payload.value = sidecar::ExtEnvelope{std::string(acp::acp_namespace), Bytes(rest)};
  } else {
    auto decoded = bare::decode<sidecar::SidecarResponsePayload>(rest);
    if (!decoded) return 0;
    payload = std::move(*decoded);
  }
  const auto text = devkit::host_request_response(payload);
  const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&payload.value);
  std::optional<acp::AcpCallbackResponse> response;
  if (envelope != nullptr && envelope->namespace_ == acp::acp_namespace)
    if (auto read = bare::decode<acp::AcpCallbackResponse>(envelope->payload.span())) response = std::move(*read);
  const auto* host = response ? std::get_if<acp::AcpHostRequestCallbackResponse>(&response->value) : nullptr;
  const bool expected = host != nullptr && host->response.has_value();
  if (text.has_value() != expected) std::abort();
  if (text && *text != *host->response) std::abort();
  if (!text && text.error().text().empty()) std::abort();
  return 0;
}
