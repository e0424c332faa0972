// `TransportError`: how a request to the sidecar, or the transport itself, fails.
//
// Protocol: a frame codec error (sidecar-protocol/wire.h), shown as "transport error: <codec text>".
// Sidecar: a text of the transport's own ("sidecar transport closed", ...), shown as
// "sidecar error: <text>". The debug form is the variant's name and the debug form of what it carries
// in parentheses: Protocol(FrameTooLarge { size: 9, max: 8 }), Sidecar("sidecar transport closed").
#pragma once

#include "sidecar-protocol/wire.h"

#include <expected>
#include <string>
#include <variant>

namespace velkor::sidecar_client {

class TransportError {
 public:
  static TransportError protocol(sidecar::ProtocolCodecError error) { return TransportError(std::move(error)); }
  static TransportError sidecar(std::string text) { return TransportError(std::move(text)); }

  const sidecar::ProtocolCodecError* protocol_error() const { return std::get_if<sidecar::ProtocolCodecError>(&v_); }
  const std::string* sidecar_text() const { return std::get_if<std::string>(&v_); }

  std::string text() const;
  std::string debug() const;

 private:
  explicit TransportError(sidecar::ProtocolCodecError e) : v_(std::move(e)) {}
  explicit TransportError(std::string text) : v_(std::move(text)) {}
  std::variant<sidecar::ProtocolCodecError, std::string> v_;
};

template <class T>
using TransportResult = std::expected<T, TransportError>;

}  // namespace velkor::sidecar_client
