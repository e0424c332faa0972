// A guest filesystem answer as one line of text, for tables of expected answers: "[CODE] message"
// for a rejection; for a result, the fields it fills, joined by "; ", or "ok" when it fills none:
//   "content <text> <encoding>", "exists <bool>", "stat mode <m> size <n> nlink <n> dir|file|link",
//   "entries <name> <path> D|F|L <size>, ..." (D directory, L symbolic link, F anything else).
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/responses.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

namespace velkor::devkit::test {

inline std::string answer_text(const sidecar::ResponsePayload& payload) {
  using namespace velkor::sidecar;
  if (const auto* r = std::get_if<RejectedResponse>(&payload.value)) return fmt::format("[{}] {}", r->code, r->message);
  const auto* a = std::get_if<GuestFilesystemResultResponse>(&payload.value);
  if (a == nullptr) return fmt::format("unexpected answer kind {}", payload.value.index());
  std::vector<std::string> parts;
  if (a->content)
    parts.push_back(fmt::format("content {} {}", *a->content, a->encoding ? codec::enum_name(*a->encoding) : "none"));
  if (a->exists) parts.push_back(fmt::format("exists {}", *a->exists));
  if (a->stat)
    parts.push_back(fmt::format("stat mode {} size {} nlink {} {}", a->stat->mode, a->stat->size, a->stat->nlink,
                                a->stat->is_directory ? "dir" : a->stat->is_symbolic_link ? "link" : "file"));
  if (a->entries) {
    std::vector<std::string> entries;
    for (const GuestDirEntry& e : *a->entries)
      entries.push_back(fmt::format("{} {} {} {}", e.name, e.path, e.is_directory ? 'D' : e.is_symbolic_link ? 'L' : 'F',
                                    e.size));
    parts.push_back(fmt::format("entries {}", fmt::join(entries, ", ")));
  }
  return parts.empty() ? "ok" : fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace velkor::devkit::test
