// The frames of the sidecar protocol: what one frame's payload holds, in either direction.
//
// Every frame carries the schema (always {protocol_schema_name, protocol_schema_version}; a frame
// with any other schema is refused) and the ownership scope it belongs to. Requests, answers and
// sidecar requests carry an id; a response carries the id of the request it answers, unchanged.
// Events have no id. Declaration order is the wire format.
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/envelope.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velkor::sidecar {

inline constexpr std::string_view protocol_schema_name = "velkor-native-sidecar";
inline constexpr std::uint16_t protocol_schema_version = 7;

struct ProtocolSchema {
  std::string name;
  std::uint16_t version = 0;
  friend bool operator==(const ProtocolSchema&, const ProtocolSchema&) = default;
};
VELKOR_RECORD(ProtocolSchema, (name, version))

// --- ownership scopes ------------------------------------------------------------------------

// The ids are texts the sidecar hands out: the connection id when we authenticate, the session id
// when a session opens, the VM id when a VM is created. A scope is a plain value; copying it copies
// every id.
struct Connection {
  std::string connection_id;
  friend bool operator==(const Connection&, const Connection&) = default;
};
VELKOR_RECORD(Connection, (connection_id))

struct Session {
  std::string connection_id;
  std::string session_id;
  friend bool operator==(const Session&, const Session&) = default;
};
VELKOR_RECORD(Session, (connection_id, session_id))

struct VmOwnership {
  std::string connection_id;
  std::string session_id;
  std::string vm_id;
  friend bool operator==(const VmOwnership&, const VmOwnership&) = default;
};
VELKOR_RECORD(VmOwnership, (connection_id, session_id, vm_id))

// The variant `Vm` holds a `VmOwnership`.
struct OwnershipScope {
  std::variant<Connection, Session, VmOwnership> value;
  friend bool operator==(const OwnershipScope&, const OwnershipScope&) = default;
};
VELKOR_UNION(OwnershipScope, codec::externally_tagged, "Connection", "Session", "Vm")

// --- frames ----------------------------------------------------------------------------------

struct RequestFrame {
  ProtocolSchema schema;
  std::int64_t request_id = 0;
  OwnershipScope ownership;
  RequestPayload payload;
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};
VELKOR_RECORD(RequestFrame, (schema, request_id, ownership, payload))

struct ResponseFrame {
  ProtocolSchema schema;
  std::int64_t request_id = 0;
  OwnershipScope ownership;
  ResponsePayload payload;
  friend bool operator==(const ResponseFrame&, const ResponseFrame&) = default;
};
VELKOR_RECORD(ResponseFrame, (schema, request_id, ownership, payload))

struct EventFrame {
  ProtocolSchema schema;
  OwnershipScope ownership;
  EventPayload payload;
  friend bool operator==(const EventFrame&, const EventFrame&) = default;
};
VELKOR_RECORD(EventFrame, (schema, ownership, payload))

struct SidecarRequestFrame {
  ProtocolSchema schema;
  std::int64_t request_id = 0;
  OwnershipScope ownership;
  SidecarRequestPayload payload;
  friend bool operator==(const SidecarRequestFrame&, const SidecarRequestFrame&) = default;
};
VELKOR_RECORD(SidecarRequestFrame, (schema, request_id, ownership, payload))

// Our answer to a sidecar request, under that request's id and ownership scope.
struct SidecarResponseFrame {
  ProtocolSchema schema;
  std::int64_t request_id = 0;
  OwnershipScope ownership;
  SidecarResponsePayload payload;
  friend bool operator==(const SidecarResponseFrame&, const SidecarResponseFrame&) = default;
};
VELKOR_RECORD(SidecarResponseFrame, (schema, request_id, ownership, payload))

struct ProtocolFrame {
  std::variant<RequestFrame, ResponseFrame, EventFrame, SidecarRequestFrame, SidecarResponseFrame> value;
  friend bool operator==(const ProtocolFrame&, const ProtocolFrame&) = default;
};
VELKOR_UNION(ProtocolFrame, codec::externally_tagged, "RequestFrame", "ResponseFrame", "EventFrame",
             "SidecarRequestFrame", "SidecarResponseFrame")

}  // namespace velkor::sidecar
