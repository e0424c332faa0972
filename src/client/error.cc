/*
 * Turns client failures into their text and debug form, and converts errors from the sidecar
 * connection into client kinds. One `forms` overload per kind builds both strings together; `text`
 * and `debug` visit the stored variant and keep the one they need, so a kind added to the variant
 * without an overload does not compile. `batch_message` starts from the same variant but words a
 * `Kernel` failure its own way.
 */
#include "client/error.h"

#include "codec/debug_form.h"

#include <fmt/format.h>

namespace velkor::client {

using namespace client_error;

namespace {

std::string quoted(const std::string& s) { return debug::to_string(s); }

// Each kind's text and debug form, side by side.
struct Forms {
  std::string text;
  std::string debug;
};
Forms forms(const PathNotAbsolute& k) { return {"Path must be absolute: " + k.path, "PathNotAbsolute(" + quoted(k.path) + ")"}; }
Forms forms(const PathNotNormalized& k) {
  return {"Path must be normalized: " + k.path, "PathNotNormalized(" + quoted(k.path) + ")"};
}
Forms forms(const PathReadOnly& k) { return {"Path is read-only: " + k.path, "PathReadOnly(" + quoted(k.path) + ")"}; }
Forms forms(const ProcessNotFound& k) {
  return {fmt::format("Process not found: {}", k.pid), fmt::format("ProcessNotFound({})", k.pid)};
}
Forms forms(const ShellNotFound& k) { return {"shell not found: " + k.id, "ShellNotFound(" + quoted(k.id) + ")"}; }
Forms forms(const SessionNotFound& k) { return {"session not found: " + k.id, "SessionNotFound(" + quoted(k.id) + ")"}; }
Forms forms(const Kernel& k) {
  return {fmt::format("kernel error [{}]: {}", k.code, k.message),
          fmt::format("Kernel {{ code: {}, message: {} }}", quoted(k.code), quoted(k.message))};
}
Forms forms(const InvalidSchedule& k) { return {"invalid schedule: " + k.text, "InvalidSchedule(" + quoted(k.text) + ")"}; }
Forms forms(const PastSchedule& k) { return {"schedule is in the past: " + k.text, "PastSchedule(" + quoted(k.text) + ")"}; }
// The codec error's debug form is nested as it stands; quoting it would turn a structured value
// into a string.
Forms forms(const Transport& k) { return {"transport error: " + k.error.text(), "Transport(" + k.error.debug() + ")"}; }
Forms forms(const Sidecar& k) { return {"sidecar error: " + k.text, "Sidecar(" + quoted(k.text) + ")"}; }

}  // namespace

ClientError ClientError::from_transport(const sidecar_client::TransportError& error) {
  if (const auto* codec = error.protocol_error()) return Transport{*codec};
  // Without a codec error the sidecar text must be present, since it is dereferenced unchecked.
  return Sidecar{*error.sidecar_text()};
}

ClientError ClientError::rejected(const sidecar::RejectedResponse& rejection) {
  return Kernel{rejection.code, rejection.message};
}

std::string ClientError::text() const {
  return std::visit([](const auto& k) { return forms(k).text; }, kind_);
}

std::string ClientError::debug() const {
  return std::visit([](const auto& k) { return forms(k).debug; }, kind_);
}

std::string ClientError::batch_message() const {
  if (const auto* k = std::get_if<Kernel>(&kind_)) {
    // Keeps the code from appearing twice: with code "ENOENT", the message "ENOENT: no such file"
    // is returned unchanged, while "no such file" becomes "ENOENT: no such file".
    if (k->message.starts_with(k->code + ":")) return k->message;
    return k->code + ": " + k->message;
  }
  return text();
}

}  // namespace velkor::client
