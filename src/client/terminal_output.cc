#include "client/terminal_output.h"

#include "support/utf8.h"

#include <algorithm>
#include <cstring>

namespace velkor::client {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the sequence a lead byte begins, 0 for a byte that begins none.
std::size_t sequence_length(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// Where the unfinished sequence at the end of `bytes` begins (bytes.size() when there is none): a lead
// byte among the last three whose sequence runs past the end and is well formed so far.
std::size_t unfinished_tail(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const std::uint8_t b = bytes[n - back];
    if (is_continuation(b)) continue;
    const std::size_t need = sequence_length(b);
    if (need <= back) return n;  // complete, or no lead byte at all
    const auto error = utf8::check(bytes.subspan(n - back));
    return error && !error->error_len && error->valid_up_to == 0 ? n - back : n;
  }
  return n;
}

int index_of(sidecar::OutputChannel channel) { return channel == sidecar::OutputChannel::Stderr ? 1 : 0; }

}  // namespace

AcpTerminalOutput::Copy AcpTerminalOutput::copy() const {
  MutexLock lock(mutex_);
  if (added_ <= limit_) return {ring_, false};
  // Full: the text runs from head_ to the end, then from the start up to head_.
  const std::size_t size = ring_.size();
  std::size_t skip = 0;
  while (skip < size && is_continuation(static_cast<std::uint8_t>(ring_[(head_ + skip) % size]))) ++skip;
  std::string out;
  out.reserve(size - skip);
  if (head_ + skip < size) {
    out.append(ring_, head_ + skip);
    out.append(ring_, 0, head_);
  } else {
    out.append(ring_, head_ + skip - size, size - skip);
  }
  return {std::move(out), true};
}

void AcpTerminalOutput::add(std::string_view text) {
  if (text.empty()) return;
  added_ += text.size();
  const auto limit = static_cast<std::size_t>(limit_);
  if (ring_.size() < limit) {  // still filling
    const std::string_view now = text.substr(0, limit - ring_.size());
    if (ring_.size() + now.size() > ring_.capacity()) {
      // Grown geometrically, but never past the limit (a string's own growth could double it).
      std::string grown;
      grown.reserve(std::min(limit, std::max(ring_.size() + now.size(), 2 * ring_.capacity())));
      grown.append(ring_);
      ring_ = std::move(grown);
    }
    ring_.append(now);
    text.remove_prefix(now.size());
    if (text.empty()) return;
  }
  if (limit == 0) return;
  if (text.size() > limit) text.remove_prefix(text.size() - limit);  // only its end is kept
  const std::size_t first = std::min(text.size(), limit - head_);
  std::memcpy(ring_.data() + head_, text.data(), first);
  if (first < text.size()) std::memcpy(ring_.data(), text.data() + first, text.size() - first);
  head_ += text.size();
  if (head_ >= limit) head_ -= limit;
}

void AcpTerminalOutput::append(sidecar::OutputChannel channel, std::span<const std::uint8_t> chunk) {
  MutexLock lock(mutex_);
  Unfinished& held = unfinished_[static_cast<std::size_t>(index_of(channel))];
  if (held.size == 0 && utf8::is_short_ascii(chunk)) {  // the common chunk, on its short way
    add(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    return;
  }
  if (held.size > 0) {
    // The held bytes and the start of the chunk: the first sequence there is decided, then the rest of
    // the chunk goes the common way.
    std::array<std::uint8_t, 4> joint{};
    std::copy_n(held.bytes.begin(), held.size, joint.begin());
    const std::size_t from_chunk = std::min(chunk.size(), joint.size() - held.size);
    std::copy_n(chunk.begin(), from_chunk, joint.begin() + static_cast<std::ptrdiff_t>(held.size));
    const std::size_t joint_size = held.size + from_chunk;
    const auto error = utf8::check(std::span<const std::uint8_t>(joint.data(), joint_size));
    const std::size_t need = sequence_length(joint[0]);
    std::size_t used = 0;  // of the chunk
    if (!error || error->valid_up_to > 0) {  // the sequence is complete
      add(std::string_view(reinterpret_cast<const char*>(joint.data()), need));
      used = need - held.size;
      held.size = 0;
    } else if (!error->error_len) {  // still unfinished: the chunk was too short to end it
      std::copy_n(joint.begin(), joint_size, held.bytes.begin());
      held.size = joint_size;
      return;
    } else {  // broken: its maximal part becomes one U+FFFD
      add(kReplacement);
      used = *error->error_len > held.size ? *error->error_len - held.size : 0;
      held.size = 0;
    }
    chunk = chunk.subspan(used);
  }
  const std::size_t tail = unfinished_tail(chunk);
  const auto body = chunk.first(tail);
  if (utf8::is_valid(body))
    add(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  else
    add(utf8::lossy(body));
  std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(tail), chunk.end(), held.bytes.begin());
  held.size = chunk.size() - tail;
}

void AcpTerminalOutput::finish() {
  MutexLock lock(mutex_);
  for (Unfinished& held : unfinished_) {
    if (held.size == 0) continue;
    held.size = 0;
    add(kReplacement);
  }
}

}  // namespace velkor::client
