// The messages between the devkit sidecar and the launcher, the first process of a VM's sandbox.
//
// Two sockets join them. The control socket (a stream) carries the sidecar's requests, each a frame:
// a u32 length (of what follows, at most kMaxControlBytes), then the message. A Start carries the
// program's descriptors with its frame's first byte (SCM_RIGHTS): its standard input, output and
// error, or its terminal alone. The report socket (datagrams in sequence) carries what the launcher
// and the keepers of the programs say, one message a datagram; a Connected carries the socket it
// made. Both ends are ours; neither side trusts the other's bytes further than these decoders check
// them.
//
// Within a message: integers little-endian at their width, a text as a u32 length and its bytes, a
// list as a u32 count and its texts. A message decodes only whole: its kind known, every field
// there, nothing after the last, counts no larger than the bytes left.
//
// Plain standard C++ only: the launcher is linked statically from it, without the sidecar's libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace velkor::devkit::launcher {

inline constexpr std::size_t kMaxControlBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxReportBytes = 256;

// The descriptors the sidecar hands the launcher; they are fixed by the sandbox's command line.
inline constexpr int kControlFd = 3;
inline constexpr int kReportFd = 4;

// --- requests (control socket) ---------------------------------------------------------------------

// Starts a program under a keeper of its own. `env` entries are "NAME=value"; `argv[0]` is the program
// as asked for (a path, or a name looked up on the env's PATH).
struct Start {
  std::uint64_t id = 0;
  bool tty = false;  // one descriptor, the terminal, else three
  std::string cwd;   // absolute; made when missing
  std::vector<std::string> argv;
  std::vector<std::string> env;
  friend bool operator==(const Start&, const Start&) = default;
};
// Sends `signo` to the program of `id`, while it runs.
struct Signal {
  std::uint64_t id = 0;
  std::int32_t signo = 0;
  friend bool operator==(const Signal&, const Signal&) = default;
};
// Makes a TCP socket connecting to 127.0.0.1:port inside the sandbox's network.
struct Connect {
  std::uint64_t id = 0;
  std::uint16_t port = 0;
  friend bool operator==(const Connect&, const Connect&) = default;
};
using Control = std::variant<Start, Signal, Connect>;

// --- reports (report socket) -----------------------------------------------------------------------

enum class Stage : std::uint8_t { Fork = 0, Cwd = 1, Exec = 2, Connect = 3 };

struct Ready {
  friend bool operator==(const Ready&, const Ready&) = default;
};
// The program runs; `pid` is its pid in the sandbox.
struct Started {
  std::uint64_t id = 0;
  std::int32_t pid = 0;
  friend bool operator==(const Started&, const Started&) = default;
};
// The start (or the connection) failed at `stage` with `error` (an errno value).
struct Failed {
  std::uint64_t id = 0;
  std::int32_t error = 0;
  Stage stage = Stage::Fork;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// The program has ended with `code` as a shell tells it (128 + n for signal n), and so has everything
// it left running.
struct Exited {
  std::uint64_t id = 0;
  std::int32_t code = 0;
  friend bool operator==(const Exited&, const Exited&) = default;
};
// The connection's socket comes with this message, connected or still connecting.
struct Connected {
  std::uint64_t id = 0;
  friend bool operator==(const Connected&, const Connected&) = default;
};
using Report = std::variant<Ready, Started, Failed, Exited, Connected>;

// A control message's frame: its length, then the message.
std::string encode_control(const Control& message);
// The message of a frame's body (without its length), or none.
std::optional<Control> decode_control(std::span<const std::uint8_t> body);

std::string encode_report(const Report& message);
std::optional<Report> decode_report(std::span<const std::uint8_t> bytes);

}  // namespace velkor::devkit::launcher
