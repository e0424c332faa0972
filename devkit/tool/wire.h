// What `velkor-dev-tool` and the devkit sidecar say over a VM's tool socket: one run of a host tool
// command, and its answer.
//
// The program sends one request and then reads one answer; the sidecar closes the connection after
// the answer. A request is a u32 count and that many texts, the command's name, the working
// directory, then its arguments; a text is a u32 length and its bytes; integers are little-endian.
// An answer is one byte (0: the result, 1: an error) and a text. Each side decodes only what is
// whole, with counts no larger than the bytes left.
//
// Plain standard C++ only: the program runs inside VMs, linked statically, without the sidecar's
// libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit::tool {

struct Run {
  std::string command;
  std::string cwd;
  std::vector<std::string> args;
  friend bool operator==(const Run&, const Run&) = default;
};

struct Answer {
  bool ok = false;   // the result (a JSON text), else an error text
  std::string text;
  friend bool operator==(const Answer&, const Answer&) = default;
};

namespace detail {
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}
// Reads from the front of `in`, which it shortens; none when the bytes are not there.
inline std::optional<std::uint32_t> take_u32(std::span<const std::uint8_t>& in) {
  if (in.size() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(in[static_cast<std::size_t>(i)]) << (8 * i);
  in = in.subspan(4);
  return v;
}
inline std::optional<std::string> take_text(std::span<const std::uint8_t>& in) {
  const auto size = take_u32(in);
  if (!size || *size > in.size()) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(in.data()), *size);
  in = in.subspan(*size);
  return out;
}
}  // namespace detail

inline std::string encode(const Run& run) {
  std::string out;
  detail::put_u32(out, static_cast<std::uint32_t>(2 + run.args.size()));
  detail::put_text(out, run.command);
  detail::put_text(out, run.cwd);
  for (const std::string& arg : run.args) detail::put_text(out, arg);
  return out;
}

inline std::string encode(const Answer& answer) {
  std::string out(1, answer.ok ? '\0' : '\1');
  detail::put_text(out, answer.text);
  return out;
}

// A whole request, nothing after it.
inline std::optional<Run> decode_run(std::span<const std::uint8_t> in) {
  const auto count = detail::take_u32(in);
  // Each text takes at least its four bytes of length.
  if (!count || *count < 2 || *count > in.size() / 4) return std::nullopt;
  Run run;
  auto command = detail::take_text(in);
  auto cwd = command ? detail::take_text(in) : std::nullopt;
  if (!cwd) return std::nullopt;
  run.command = std::move(*command);
  run.cwd = std::move(*cwd);
  run.args.reserve(*count - 2);
  for (std::uint32_t i = 2; i < *count; ++i) {
    auto arg = detail::take_text(in);
    if (!arg) return std::nullopt;
    run.args.push_back(std::move(*arg));
  }
  if (!in.empty()) return std::nullopt;
  return run;
}

inline std::optional<Answer> decode_answer(std::span<const std::uint8_t> in) {
  if (in.empty() || in[0] > 1) return std::nullopt;
  const bool ok = in[0] == 0;
  in = in.subspan(1);
  auto text = detail::take_text(in);
  if (!text || !in.empty()) return std::nullopt;
  return Answer{ok, std::move(*text)};
}

}  // namespace velkor::devkit::tool
