// The ACP side of a scripted sidecar, as a test writes it: every extension request in the ACP
// namespace is answered by the test's function (or left unanswered), every other request as the
// sidecar's core answers it; the agents' events, sent under a VM's scope; and the agents' callbacks
// (permission questions, requests of the host), sent as the sidecar's own requests, whose answers
// the test then waits for. The callback helpers work on any scripted sidecar, with or without a
// ScriptedAcp.
#pragma once

#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "devkit/sidecar/core.h"
#include "sidecar-protocol/protocol.h"
#include "testing/scripted_sidecar.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

// Sends an extension envelope of namespace `ns` holding `payload` (any bytes: a callback that does
// not decode among them) as a request of the sidecar's own under `scope`: its request id.
inline std::int64_t send_raw_callback(ScriptedSidecar& sidecar, sidecar::OwnershipScope scope, std::string ns, Bytes payload) {
  const std::int64_t id = sidecar.next_request_id();
  sidecar.send(sidecar::ProtocolFrame{sidecar::SidecarRequestFrame{
      sidecar::protocol_schema(), id, std::move(scope),
      sidecar::SidecarRequestPayload{sidecar::ExtEnvelope{.namespace_ = std::move(ns), .payload = std::move(payload)}}}});
  return id;
}

// Sends `callback` in the ACP namespace: its request id.
inline std::int64_t send_callback(ScriptedSidecar& sidecar, sidecar::OwnershipScope scope, const acp::AcpCallback& callback) {
  return send_raw_callback(sidecar, std::move(scope), std::string(acp::acp_namespace), bare::encode(callback));
}

// The answer to the callback of request id `id`, once it has come; none when it has not within `limit`.
inline std::optional<sidecar::SidecarResponsePayload> callback_answer(
    const ScriptedSidecar& sidecar, std::int64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto frame = sidecar.answer_to(id, limit);
  if (!frame) return std::nullopt;
  return std::move(frame->payload);
}

// The ACP answer such a payload holds (an envelope of the ACP namespace), or none.
inline std::optional<acp::AcpCallbackResponse> callback_response(const sidecar::SidecarResponsePayload& answer) {
  const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&answer.value);
  if (envelope == nullptr || envelope->namespace_ != acp::acp_namespace) return std::nullopt;
  auto response = bare::decode<acp::AcpCallbackResponse>(envelope->payload.span());
  if (!response) return std::nullopt;
  return std::move(*response);
}

class ScriptedAcp {
 public:
  // The answer to one ACP request; none leaves it unanswered.
  using Answer = std::function<std::optional<sidecar::ResponsePayload>(const acp::AcpRequest&)>;

  ScriptedAcp(ScriptedSidecar& sidecar, Answer answer) : sidecar_(sidecar), answer_(std::move(answer)) {
    sidecar_.set_rewrite([this](const sidecar::RequestFrame& request, std::vector<sidecar::ProtocolFrame>& out) {
      const auto* envelope = std::get_if<sidecar::ExtEnvelope>(&request.payload.value);
      if (envelope == nullptr || envelope->namespace_ != acp::acp_namespace) return;
      out.clear();
      auto decoded = bare::decode<acp::AcpRequest>(envelope->payload.span());
      if (!decoded) return;
      std::optional<sidecar::ResponsePayload> reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*decoded);
        reply = answer_(*decoded);
      }
      if (reply) out.push_back(devkit::answer_frame(request, std::move(*reply)));
    });
  }
  ~ScriptedAcp() { sidecar_.set_rewrite(nullptr); }
  ScriptedAcp(const ScriptedAcp&) = delete;
  ScriptedAcp& operator=(const ScriptedAcp&) = delete;

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Runs `change` while no answer is being made: for what the answer function reads.
  template <class F>
  void locked(F change) {
    std::lock_guard lock(mutex_);
    change();
  }
  // Every ACP request received, in order.
  std::vector<acp::AcpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // An ACP answer in its envelope.
  static sidecar::ResponsePayload respond(acp::AcpResponse response) {
    return sidecar::ResponsePayload{
        sidecar::ExtEnvelope{.namespace_ = std::string(acp::acp_namespace), .payload = bare::encode(response)}};
  }
  static sidecar::ResponsePayload respond_raw(std::string ns, Bytes payload) {
    return sidecar::ResponsePayload{sidecar::ExtEnvelope{.namespace_ = std::move(ns), .payload = std::move(payload)}};
  }

  // An agent's event under `scope`.
  void send_event(sidecar::OwnershipScope scope, const acp::AcpEvent& event) {
    send_raw_event(std::move(scope), std::string(acp::acp_namespace), bare::encode(event));
  }
  void send_raw_event(sidecar::OwnershipScope scope, std::string ns, Bytes payload) {
    sidecar_.send_event(std::move(scope),
                        sidecar::EventPayload{sidecar::ExtEnvelope{.namespace_ = std::move(ns), .payload = std::move(payload)}});
  }

  // An agent's callback under `scope` (the free functions above): its request id.
  std::int64_t send_callback(sidecar::OwnershipScope scope, const acp::AcpCallback& callback) {
    return testing::send_callback(sidecar_, std::move(scope), callback);
  }
  std::int64_t send_raw_callback(sidecar::OwnershipScope scope, std::string ns, Bytes payload) {
    return testing::send_raw_callback(sidecar_, std::move(scope), std::move(ns), std::move(payload));
  }
  std::optional<sidecar::SidecarResponsePayload> callback_answer(std::int64_t id,
                                                                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return testing::callback_answer(sidecar_, id, limit);
  }

 private:
  ScriptedSidecar& sidecar_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<acp::AcpRequest> requests_;
};

}  // namespace velkor::testing
