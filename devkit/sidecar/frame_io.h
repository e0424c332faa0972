// Blocking frame I/O on a file descriptor, for the stand-in sidecars (never for the plug-in, whose
// loops must not block).
//
// `read_frame` reads one length prefix and its payload and decodes it at `limit`: the frame, a decode
// failure (the bytes were read in full, so the stream stays in step), or none at the end of the
// stream (also when it ends inside a frame) or when the prefix announces more than the limit.
// `read_raw_frame` is the same read without the decoding: the frame's bytes, prefix included.
// `write_all` writes every byte or reports the failure; it raises no SIGPIPE on a socket.
#pragma once

#include "sidecar-protocol/wire.h"
#include "support/bytes.h"

#include <expected>
#include <optional>
#include <span>

namespace velkor::devkit {

using ReadFrame = std::expected<sidecar::ProtocolFrame, sidecar::ProtocolCodecError>;

std::optional<ReadFrame> read_frame(int fd, std::size_t limit);
std::optional<Bytes> read_raw_frame(int fd, std::size_t limit);
bool write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace velkor::devkit
