// What an ACP terminal keeps of its program's output for the agent that reads it: one text of
// standard output and standard error in arrival order, at most `limit` bytes of its end, valid UTF-8.
//
// The terminal's shell task appends every chunk (`append_acp_terminal_output`) and, at the exit,
// `finish`es it; the host methods copy it whole at any time. A character split across two chunks of
// one channel stays whole: each channel keeps the at most three bytes of an unfinished sequence for
// its next chunk, and what is still unfinished at the exit becomes one U+FFFD. Any other invalid
// sequence becomes one U+FFFD where it stands.
//
// Past the limit the front is dropped, at a character start (so up to three bytes fewer than the
// limit remain), and `truncated` is set for good. An append costs its own chunk, never the retained
// text: the text is kept in a ring of `limit` bytes, allocated as it fills, and each append writes
// over the oldest bytes; a copy starts at the first character start after the oldest byte.
//
// All members are guarded by one lock, held for one append or one copy.
#pragma once

#include "sidecar-protocol/events.h"
#include "support/thread_annotations.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velkor::client {

inline constexpr std::uint64_t kAcpTerminalDefaultOutputLimit = 1'048'576;
inline constexpr std::uint64_t kAcpTerminalMaxOutputLimit = 16'777'216;

class AcpTerminalOutput {
 public:
  explicit AcpTerminalOutput(std::uint64_t limit) : limit_(limit) {}

  struct Copy {
    std::string output;
    bool truncated = false;
  };
  Copy copy() const EXCLUDES(mutex_);

  void append(sidecar::OutputChannel channel, std::span<const std::uint8_t> chunk) EXCLUDES(mutex_);
  // The program has ended: each channel's unfinished sequence becomes one U+FFFD.
  void finish() EXCLUDES(mutex_);

  std::uint64_t limit() const { return limit_; }

 private:
  void add(std::string_view text) REQUIRES(mutex_);

  const std::uint64_t limit_;
  mutable Mutex mutex_;
  // Until `limit_` bytes have come, the text as it came; from then on `limit_` bytes, the oldest at
  // `head_`, where the next byte goes.
  std::string ring_ GUARDED_BY(mutex_);
  std::size_t head_ GUARDED_BY(mutex_) = 0;
  std::uint64_t added_ GUARDED_BY(mutex_) = 0;  // bytes of text ever added; truncated once past the limit
  struct Unfinished {
    std::array<std::uint8_t, 3> bytes{};
    std::size_t size = 0;
  };
  std::array<Unfinished, 2> unfinished_ GUARDED_BY(mutex_);  // by channel
};

inline void append_acp_terminal_output(AcpTerminalOutput& output, sidecar::OutputChannel channel,
                                       std::span<const std::uint8_t> chunk) {
  output.append(channel, chunk);
}

}  // namespace velkor::client
