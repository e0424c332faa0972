#include "devkit/sidecar/fs_calls.h"

#include "support/fs_path.h"

namespace velkor::devkit {

Result<std::string> normalize_path(std::string_view path) { return fs_path::normalize(path); }

}  // namespace velkor::devkit
