/*
 * Plays the sidecar's end of a socket for a client under test. One thread reads a frame, records
 * it, lets the script choose a reaction, has the core build the answer and the rewrite change it,
 * sends it and then calls the after hook. Other threads can meanwhile add events or raw bytes,
 * answer held requests, pause the reading or end the connection. mutex_ guards the hooks and what
 * was received, and is held while a hook runs; write_mutex_ keeps the bytes of one frame together.
 */
#include "testing/scripted_sidecar.h"

#include "devkit/sidecar/frame_io.h"

#include <sys/socket.h>
#include <unistd.h>

namespace velkor::testing {

using namespace velkor::sidecar;

// A limit of 0 stops the thread before its first read until resume_reading; SIZE_MAX means no
// pause.
ScriptedSidecar::ScriptedSidecar(int fd, devkit::SidecarSettings settings, bool start_paused)
    : fd_(fd), core_(std::move(settings)), pause_at_(start_paused ? 0 : SIZE_MAX), thread_([this] { serve(); }) {}

ScriptedSidecar::~ScriptedSidecar() {
  die();
  // Joined before the close, so the reading thread cannot use a descriptor number that has been
  // given to something else.
  thread_.join();
  ::close(fd_);
}

void ScriptedSidecar::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

void ScriptedSidecar::set_rewrite(Rewrite rewrite) {
  std::lock_guard lock(mutex_);
  rewrite_ = std::move(rewrite);
}

// Sees the raw bytes of each frame before decoding, including frames that then fail to decode.
void ScriptedSidecar::set_recorder(Recorder recorder) {
  std::lock_guard lock(mutex_);
  recorder_ = std::move(recorder);
}

void ScriptedSidecar::set_after(After after) {
  std::lock_guard lock(mutex_);
  after_ = std::move(after);
}

void ScriptedSidecar::serve() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The pause is tested only before a read, so a read already waiting on the socket still
      // takes its frame.
      changed_.wait(lock, [&] { return received_.size() < pause_at_; });
    }
    auto raw = devkit::read_raw_frame(fd_, kInitialMaxFrameBytes);
    if (!raw) {
      std::lock_guard lock(mutex_);
      // Set once no frame can be read any more; the notification lets waiting tests give up before
      // their limit.
      dead_ = true;
      changed_.notify_all();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      if (recorder_) recorder_(raw->span());
    }
    auto frame = WireFrameCodec{kInitialMaxFrameBytes}.decode(raw->span());
    if (!frame) continue;  // undecodable: skipped, in step
    Reaction reaction = Reaction::Answer;
    std::vector<ProtocolFrame> out;
    const auto* request = std::get_if<RequestFrame>(&frame->value);
    {
      std::lock_guard lock(mutex_);
      // Only decoded frames get here, so the pause and wait_received do not count the others.
      received_.push_back(*frame);
      changed_.notify_all();
      // The client's answers to sidecar requests are recorded for answer_to and need no reply.
      if (request == nullptr) continue;
      if (script_) reaction = script_(*request);
      if (reaction == Reaction::Hold) held_.emplace(request->request_id, *request);
      if (reaction == Reaction::Answer) {
        // The core sees a request only if it is answered now; a held one reaches it in release, an
        // ignored one never.
        out = core_.handle(*request);
        if (rewrite_) rewrite_(*request, out);
      }
      for (const auto& f : out)
        if (const auto* r = std::get_if<ResponseFrame>(&f.value))
          if (const auto* a = std::get_if<AuthenticatedResponse>(&r->payload.value)) connection_id_ = a->connection_id;
    }
    // Sent without mutex_, so a client that is slow to read does not block received() or the
    // setters.
    for (const auto& f : out) send(f);
    if (reaction != Reaction::Answer) continue;
    // Under the lock, so that once `set_after` has returned the hook it replaced is never called again.
    std::lock_guard lock(mutex_);
    if (after_) after_(*request);
  }
}

// Does nothing for an id that is not held, so a second release has no effect. A given payload is
// sent without asking the core, and neither the rewrite nor the after hook runs.
void ScriptedSidecar::release(std::int64_t request_id, std::optional<ResponsePayload> payload) {
  std::vector<ProtocolFrame> out;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(request_id);
    if (it == held_.end()) return;
    if (payload) out.push_back(devkit::answer_frame(it->second, std::move(*payload)));
    else out = core_.handle(it->second);
    held_.erase(it);
  }
  for (const auto& f : out) send(f);
}

std::vector<std::int64_t> ScriptedSidecar::held() const {
  std::lock_guard lock(mutex_);
  std::vector<std::int64_t> ids;
  for (const auto& [id, _] : held_) ids.push_back(id);
  return ids;
}

void ScriptedSidecar::send(const ProtocolFrame& frame, std::size_t limit) {
  auto bytes = WireFrameCodec{limit}.encode(frame);
  // A frame that does not encode within the limit is dropped without a report.
  if (bytes) send_raw(bytes->span());
}

void ScriptedSidecar::send_event(OwnershipScope scope, EventPayload payload) {
  send(ProtocolFrame{EventFrame{protocol_schema(), std::move(scope), std::move(payload)}});
}

// Sends the bytes as they are, so a test can also write a broken frame. A failed write is ignored,
// as the peer may be gone.
void ScriptedSidecar::send_raw(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(write_mutex_);
  (void)devkit::write_all(fd_, bytes);
}

void ScriptedSidecar::pause_after(std::size_t frames) {
  std::lock_guard lock(mutex_);
  // Counts from what has arrived: after 5 frames, pause_after(2) sets 7 and two more are read.
  pause_at_ = received_.size() + frames;
}

void ScriptedSidecar::resume_reading() {
  std::lock_guard lock(mutex_);
  pause_at_ = SIZE_MAX;
  changed_.notify_all();
}

// The client sees the end of the stream while frames it sends are still read here. The lock keeps
// the cut from falling inside a frame.
void ScriptedSidecar::close_output() {
  std::lock_guard lock(write_mutex_);
  ::shutdown(fd_, SHUT_WR);
}

void ScriptedSidecar::die() {
  // First, because a paused thread has to get back to its read to notice the shutdown. The
  // descriptor stays open for the destructor, so calling this twice is harmless.
  resume_reading();
  ::shutdown(fd_, SHUT_RDWR);
}

std::vector<ProtocolFrame> ScriptedSidecar::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<ProtocolFrame> ScriptedSidecar::received_from(std::size_t first) const {
  std::lock_guard lock(mutex_);
  // Avoids an iterator past the end; with 5 frames, first 3 gives the last two.
  if (first >= received_.size()) return {};
  return {received_.begin() + static_cast<std::ptrdiff_t>(first), received_.end()};
}

void ScriptedSidecar::forget_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

bool ScriptedSidecar::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // A closed connection ends the wait early, so the count is tested again to tell success from
  // that.
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= n || dead_; }) && received_.size() >= n;
}

std::optional<SidecarResponseFrame> ScriptedSidecar::answer_to(std::int64_t id, std::chrono::milliseconds limit) const {
  std::optional<SidecarResponseFrame> answer;
  std::size_t looked = 0;  // the frames looked at already
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    // `looked` lives across wakeups, so each one examines only new frames; the first match is
    // kept.
    for (; looked < received_.size() && !answer; ++looked)
      if (const auto* r = std::get_if<SidecarResponseFrame>(&received_[looked].value); r != nullptr && r->request_id == id)
        answer = *r;
    return answer.has_value() || dead_;
  });
  return answer;
}

bool ScriptedSidecar::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return dead_; });
}

std::string ScriptedSidecar::connection_id() const {
  std::lock_guard lock(mutex_);
  return connection_id_;
}

}  // namespace velkor::testing
