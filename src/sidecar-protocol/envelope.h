// The extension envelope: a payload of another protocol riding in the sidecar protocol.
//
// It is one variant of each of the five payload unions (request, response, event, sidecar request,
// sidecar response), always under the variant name `ExtEnvelope`. `namespace` says what the payload
// holds; the payload bytes are opaque here and belong to the protocol of that namespace.
#pragma once

#include "codec/record.h"
#include "support/bytes.h"

#include <string>

namespace velkor::sidecar {

struct ExtEnvelope {
  std::string namespace_;  // `namespace` on the wire and in the debug form
  Bytes payload;
  friend bool operator==(const ExtEnvelope&, const ExtEnvelope&) = default;
};
VELKOR_RECORD(ExtEnvelope, (namespace_, payload), codec::key("namespace_", "namespace"))

}  // namespace velkor::sidecar
