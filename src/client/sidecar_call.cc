/*
 * Copies the caller's text into a string the error owns, then appends the answer's debug form on
 * request.
 */
#include "client/sidecar_call.h"

#include "codec/debug_form.h"

#include <string>

namespace velkor::client {

ClientError unexpected_answer(const sidecar::ResponsePayload& answer, Unexpected unexpected) {
  std::string text(unexpected.text);
  if (unexpected.show_answer) text += debug::to_string(answer);
  return client_error::Sidecar{std::move(text)};
}

}  // namespace velkor::client
