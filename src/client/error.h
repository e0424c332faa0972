// `ClientError`: the VM client's own failures, one kind with one fixed text each.
//
//   PathNotAbsolute(path)     "Path must be absolute: {}"
//   PathNotNormalized(path)   "Path must be normalized: {}"
//   PathReadOnly(path)        "Path is read-only: {}"
//   ProcessNotFound(pid)      "Process not found: {}"
//   ShellNotFound(id)         "shell not found: {}"
//   SessionNotFound(id)       "session not found: {}"
//   Kernel{code, message}     "kernel error [{}]: {}"      a request the sidecar rejected
//   InvalidSchedule(text)     "invalid schedule: {}"
//   PastSchedule(text)        "schedule is in the past: {}"
//   Transport(codec error)    "transport error: {}"        a frame codec failure
//   Sidecar(text)             "sidecar error: {}"          any other failure on the connection
//
// The debug form is the kind's name and its payload in parentheses, `Kernel` as a record
// (Kernel { code: "ENOENT", message: "..." }). A client error travels in the general error chain as
// one message, its text, and stays recognisable there (`from`). The codec error of `Transport` is its
// cause, but the chain shows its text once, inside the kind's own.
#pragma once

#include "sidecar-client/error.h"
#include "sidecar-protocol/responses.h"
#include "sidecar-protocol/wire.h"
#include "support/result.h"

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velkor::client {

namespace client_error {
struct PathNotAbsolute { std::string path; };
struct PathNotNormalized { std::string path; };
struct PathReadOnly { std::string path; };
struct ProcessNotFound { std::uint32_t pid; };
struct ShellNotFound { std::string id; };
struct SessionNotFound { std::string id; };
struct Kernel { std::string code, message; };
struct InvalidSchedule { std::string text; };
struct PastSchedule { std::string text; };
struct Transport { sidecar::ProtocolCodecError error; };
struct Sidecar { std::string text; };
}  // namespace client_error

class ClientError {
 public:
  using Kind = std::variant<client_error::PathNotAbsolute, client_error::PathNotNormalized, client_error::PathReadOnly,
                            client_error::ProcessNotFound, client_error::ShellNotFound, client_error::SessionNotFound,
                            client_error::Kernel, client_error::InvalidSchedule, client_error::PastSchedule,
                            client_error::Transport, client_error::Sidecar>;

  template <class K>
    requires std::is_constructible_v<Kind, K>
  ClientError(K kind) : kind_(std::move(kind)) {}  // NOLINT: every kind is a client error

  // Protocol becomes Transport with the same codec error, Sidecar stays Sidecar with the same text.
  static ClientError from_transport(const sidecar_client::TransportError& error);
  // The sidecar rejected a request: Kernel with its code and message.
  static ClientError rejected(const sidecar::RejectedResponse& rejection);

  const Kind& kind() const { return kind_; }
  std::string text() const;
  std::string debug() const;
  // The text for one failed entry of a batch file operation: for Kernel the message alone when it
  // begins with "<code>:", else "<code>: <message>"; for every other kind its text.
  std::string batch_message() const;

  // Into the general error chain, and back out of it.
  Error into_error() const { return Error::carrying(*this, text()); }
  static const ClientError* from(const Error& error) { return error.find<ClientError>(); }

 private:
  Kind kind_;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

// A client result in the general error chain, its value moved over.
template <class T>
Result<T> into_result(ClientResult<T> result) {
  if (!result) return fail(result.error().into_error());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

}  // namespace velkor::client
