// `ByteStream`: the output of a process or shell, read chunk by chunk by one reader.
//
// Output is published on a broadcast channel of chunks (runtime/broadcast.h), each exactly as it came,
// never split or joined; every reader has a receiver of its own. A stream yields the chunks published
// after its receiver was made, then the end once every sender is gone and nothing is left, and the
// end again on every later read. A reader that falls behind loses the oldest chunks and goes on with
// the oldest one still held, without being told how many it lost. Senders never wait for readers.
//
// `Subscription` is the guard handed out with the streams of agent sessions: dropping it runs its
// callback, if it holds one, exactly once.
#pragma once

#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "support/shared_bytes.h"

#include <functional>
#include <optional>
#include <utility>

namespace velkor::client {

// Chunks share their bytes, so every receiver's copy of one costs no copy of the bytes.
using Chunk = SharedBytes;

class ByteStream {
 public:
  explicit ByteStream(runtime::broadcast::Receiver<Chunk> receiver) : receiver_(std::move(receiver)) {}

  // The next chunk, or none at the end. One read at a time; the stream outlives the read.
  runtime::Task<std::optional<Chunk>> next();
  // How many chunks of the broadcast this stream has yielded or skipped (`Sender::sent` to compare).
  std::uint64_t position() const { return receiver_.position(); }

 private:
  runtime::broadcast::Receiver<Chunk> receiver_;
  bool ended_ = false;
};

class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
  Subscription(Subscription&& o) noexcept : on_drop_(std::exchange(o.on_drop_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      run();
      on_drop_ = std::exchange(o.on_drop_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { run(); }

 private:
  void run() {
    if (auto f = std::exchange(on_drop_, nullptr)) f();
  }
  std::function<void()> on_drop_;
};

}  // namespace velkor::client
