/*
 * Both renderings test for a codec error first and otherwise take the string.
 */
#include "sidecar-client/error.h"

#include "codec/debug_form.h"

namespace velkor::sidecar_client {

std::string TransportError::text() const {
  if (const auto* e = protocol_error()) return "transport error: " + e->text();
  // Dereferenced unchecked: the variant's only other alternative was ruled out above.
  return "sidecar error: " + *sidecar_text();
}

std::string TransportError::debug() const {
  if (const auto* e = protocol_error()) return "Protocol(" + e->debug() + ")";
  return "Sidecar(" + debug::to_string(*sidecar_text()) + ")";
}

}  // namespace velkor::sidecar_client
