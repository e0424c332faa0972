// A sidecar for tests that can be as hostile as a real one: the devkit sidecar's core, driven by a
// script, on a thread of its own over one end of a socket pair.
//
// By default each request is answered as the core answers it. A script may instead hold an answer
// (sent later by `release`, in any order, or never), answer with a payload of its own, or let the
// request go unanswered; a rewrite may change what goes out for an answered request (drop, add or
// replace frames), and an after hook sees each answered request once its answer has gone out. At any
// moment the test may send events, the sidecar's own requests, raw bytes (an oversized prefix, half a
// frame), close the sidecar's output, or kill it altogether. Every frame it received is recorded, in
// order, and the answer to one of its own requests can be waited for. All methods are thread-safe.
#pragma once

#include "devkit/sidecar/core.h"
#include "sidecar-protocol/protocol.h"
#include "support/bytes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace velkor::testing {

class ScriptedSidecar {
 public:
  enum class Reaction { Answer, Hold, Ignore };
  using Script = std::function<Reaction(const sidecar::RequestFrame&)>;
  // Called with the core's frames for an answered request, in order, before they go out.
  using Rewrite = std::function<void(const sidecar::RequestFrame&, std::vector<sidecar::ProtocolFrame>&)>;
  // Called on the reading thread once the frames of an answered request have been sent (not for a held
  // or ignored one), so that what follows an answer (a program's output after its start) comes after it.
  using After = std::function<void(const sidecar::RequestFrame&)>;
  // Called with the bytes of every frame received (prefix included), before anything is answered.
  using Recorder = std::function<void(std::span<const std::uint8_t>)>;

  // Serves `fd` (taken over) until it is closed or `die` is called. One that starts paused reads
  // nothing until `resume_reading`, so that its script, rewrite and recorder see every frame.
  explicit ScriptedSidecar(int fd, devkit::SidecarSettings settings = {}, bool start_paused = false);
  ~ScriptedSidecar();
  ScriptedSidecar(const ScriptedSidecar&) = delete;
  ScriptedSidecar& operator=(const ScriptedSidecar&) = delete;

  void set_script(Script script);
  void set_rewrite(Rewrite rewrite);
  void set_recorder(Recorder recorder);
  void set_after(After after);
  // Sends the held answer of `request_id` (the core's own, or `payload` instead).
  void release(std::int64_t request_id, std::optional<sidecar::ResponsePayload> payload = std::nullopt);
  std::vector<std::int64_t> held() const;

  void send(const sidecar::ProtocolFrame& frame, std::size_t limit = sidecar::kInitialMaxFrameBytes);
  void send_event(sidecar::OwnershipScope scope, sidecar::EventPayload payload);
  void send_raw(std::span<const std::uint8_t> bytes);
  // An id for a request of the sidecar's own (from 1), never handed out twice.
  std::int64_t next_request_id() { return next_request_id_++; }
  // Blocks until the answer to its own request `id` has been received; none after `limit`.
  std::optional<sidecar::SidecarResponseFrame> answer_to(std::int64_t id,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Reads `frames` more frames, then stops reading until `resume_reading`: what is sent to it then
  // piles up.
  void pause_after(std::size_t frames);
  void resume_reading();
  // Ends the sidecar's output; it still reads.
  void close_output();
  // Closes its end of the socket and stops serving.
  void die();

  std::vector<sidecar::ProtocolFrame> received() const;
  // The frames received after the first `first`: for a reader that goes through them as they come.
  std::vector<sidecar::ProtocolFrame> received_from(std::size_t first) const;
  // Drops the record of the frames received so far, which otherwise only grows (for long runs, such
  // as benchmarks). `pause_after` counts in the record: not while a pause is pending.
  void forget_received();
  // Blocks until at least `n` frames have been received (false after `limit`).
  bool wait_received(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Blocks until its input has ended (false after `limit`).
  bool wait_closed(std::chrono::milliseconds limit) const;
  // The connection id of the last authentication it answered.
  std::string connection_id() const;

 private:
  void serve();

  const int fd_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::mutex write_mutex_;
  devkit::SidecarCore core_;
  Script script_;
  Rewrite rewrite_;
  Recorder recorder_;
  After after_;
  std::map<std::int64_t, sidecar::RequestFrame> held_;
  std::vector<sidecar::ProtocolFrame> received_;
  std::string connection_id_;
  bool dead_ = false;
  std::size_t pause_at_ = SIZE_MAX;  // stop reading once this many frames have been received
  std::atomic<std::int64_t> next_request_id_{1};
  std::thread thread_;
};

}  // namespace velkor::testing
