// JSON for people, CBOR for the plug-in: the devkit host takes action arguments as JSON and shows
// replies and broadcasts as JSON. A byte string shows as {"$bytes": "<base64>"}; the plug-in's own
// "$Uint8Array" pairs pass through as the arrays they are.
#pragma once

#include "codec/cbor_value.h"
#include "support/bytes.h"
#include "support/result.h"

#include <boost/json/value.hpp>

namespace velkor::devkit {

cbor::Value to_cbor(const boost::json::value& v);
boost::json::value to_json(const cbor::Value& v);
// The JSON view of CBOR bytes, or a text describing why they do not read. Read without recursion:
// containers more than 64 levels deep are shown as "…".
boost::json::value cbor_bytes_to_json(const Bytes& bytes);

}  // namespace velkor::devkit
