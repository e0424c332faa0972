// One request to the sidecar, and the sorting of its answer.
//
// Every family asks the sidecar for one kind of answer and treats the rest the same way: a transport
// that failed gives its own failure as a client error (`ClientError::from_transport`: "sidecar
// error: ..." or "transport error: ..."), a rejection gives `Kernel` with the sidecar's code and
// message, and an answer of any other kind gives `Sidecar` with the caller's text, followed by the
// answer's debug form when the caller asks for it. Callers that report a failure in the general error
// chain add their own context to it there. `ask_vm` (client/vm_state.h) asks under a VM's scope.
#pragma once

#include "client/error.h"
#include "runtime/task.h"
#include "sidecar-client/error.h"
#include "sidecar-client/transport.h"
#include "sidecar-protocol/protocol.h"
#include "sidecar-protocol/responses.h"

#include <expected>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::client {

// How an answer of another kind reads: `text`, then the answer's debug form when `show_answer`. The
// text is a literal: requests hold it while they wait.
struct Unexpected {
  std::string_view text;
  bool show_answer = true;
};

// For requests whose every answer but a rejection is a success.
struct AnyAnswer {};

// The Sidecar error of an answer of another kind.
ClientError unexpected_answer(const sidecar::ResponsePayload& answer, Unexpected unexpected);

// Why a request gave no answer of the kind asked for, and where that showed.
struct CallFailure {
  enum class Stage { Transport, Rejected, Unexpected };
  Stage stage;
  ClientError error;

  // In the general error chain, for the families that report the transport's failure as the
  // transport's own (its text, no client error in the chain) and the others as their client error.
  Error as_error() const { return stage == Stage::Transport ? Error(error.text()) : error.into_error(); }
};

template <class Answer>
std::expected<Answer, CallFailure> sort_answer(sidecar_client::TransportResult<sidecar::ResponsePayload> answer,
                                               Unexpected unexpected) {
  using Stage = CallFailure::Stage;
  if (!answer) return std::unexpected(CallFailure{Stage::Transport, ClientError::from_transport(answer.error())});
  if (const auto* rejected = std::get_if<sidecar::RejectedResponse>(&answer->value))
    return std::unexpected(CallFailure{Stage::Rejected, ClientError::rejected(*rejected)});
  if constexpr (std::is_same_v<Answer, AnyAnswer>) {
    return AnyAnswer{};
  } else {
    if (auto* ok = std::get_if<Answer>(&answer->value)) return std::move(*ok);
    return std::unexpected(CallFailure{Stage::Unexpected, unexpected_answer(*answer, unexpected)});
  }
}

// The same, its failure as the client error alone.
template <class Answer>
ClientResult<Answer> sorted_answer(sidecar_client::TransportResult<sidecar::ResponsePayload> answer,
                                   Unexpected unexpected) {
  auto sorted = sort_answer<Answer>(std::move(answer), unexpected);
  if (!sorted) return std::unexpected(std::move(sorted.error().error));
  return std::move(*sorted);
}

// One request under `scope`.
template <class Answer>
runtime::Task<ClientResult<Answer>> ask(std::shared_ptr<sidecar_client::SidecarTransport> transport,
                                        sidecar::OwnershipScope scope, sidecar::RequestPayload payload,
                                        Unexpected unexpected) {
  co_return sorted_answer<Answer>(co_await transport->request_wire(std::move(scope), std::move(payload)), unexpected);
}

}  // namespace velkor::client
