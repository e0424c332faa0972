/*
 * Moves whole length-prefixed frames over a blocking descriptor, going on after short reads and
 * writes until every byte is through. The decoding read is built on the raw one, so both share its
 * checks.
 */
#include "devkit/sidecar/frame_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkor::devkit {

namespace {

bool read_exactly(int fd, std::uint8_t* at, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, at, n);
    if (r < 0 && errno == EINTR) continue;
    // End of stream and a real error look the same to the caller.
    if (r <= 0) return false;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::optional<ReadFrame> read_frame(int fd, std::size_t limit) {
  auto frame = read_raw_frame(fd, limit);
  if (!frame) return std::nullopt;
  return sidecar::WireFrameCodec{limit}.decode(frame->span());
}

std::optional<Bytes> read_raw_frame(int fd, std::size_t limit) {
  std::uint8_t prefix[4];
  if (!read_exactly(fd, prefix, 4)) return std::nullopt;
  // Big-endian: the bytes 0, 0, 1, 2 announce 258.
  const std::size_t length =
      (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) | prefix[3];
  // Refused before any room is made. The payload stays unread, so the next read would not start at
  // a prefix.
  if (length > limit) return std::nullopt;
  // The payload is read straight into the room made for it, which is never filled first.
  Bytes frame = Bytes::with_capacity(length + 4);
  std::memcpy(frame.extend(4), prefix, 4);
  if (!read_exactly(fd, frame.extend(length), length)) return std::nullopt;
  return frame;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A pipe or file refuses send, so plain write takes over; the tests below then see its result.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, bytes.data(), bytes.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(r));
  }
  return true;
}

}  // namespace velkor::devkit
