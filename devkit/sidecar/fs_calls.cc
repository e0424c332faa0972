#include "devkit/sidecar/fs_calls.h"

namespace velkor::devkit {

Result<std::string> normalize_path(std::string_view path) {
  if (path.empty()) return fail("ENOENT empty path");
  std::string out;
  out.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "..") out.resize(out.empty() ? 0 : out.rfind('/'));
    else if (!piece.empty() && piece != ".") (out += '/') += piece;
    start = end + 1;
  }
  if (out.empty()) out = "/";
  return out;
}

}  // namespace velkor::devkit
