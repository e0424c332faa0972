/*
 * Normalises a path in one pass over the pieces between slashes, and hashes path bytes to a
 * number. The hash sees only the spelling, so "a" and "/a" differ unless normalised first.
 */
#include "support/fs_path.h"

namespace velkor::fs_path {

Result<std::string> normalize(std::string_view path) {
  if (path.empty()) return fail("ENOENT empty path");
  // `out` is the stack of segments, each one "/" and its text; ".." cuts back to the last "/".
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "..") {
      // Each segment begins with "/", so rfind succeeds on non-empty text: "/a/b" becomes "/a",
      // and "/a" becomes empty.
      out.resize(out.empty() ? 0 : out.rfind('/'));
    } else if (!piece.empty() && piece != ".") {
      out += '/';
      out += piece;
    }
    start = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

std::uint64_t inode_of(std::string_view path) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : path) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace velkor::fs_path
