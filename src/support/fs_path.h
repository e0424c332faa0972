// The path rules of the actor's file storage, shared by every filesystem that serves the same
// operation set (the actor's SQL storage, and the devkit sidecar's own mounts).
#pragma once

#include "support/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velkor::fs_path {

// The normalised form of a path: "/" alone, or "/" and segments joined by single "/". Empty pieces
// and "." are dropped, ".." removes the segment before it (none at the root), and a relative path is
// taken from the root. Only the empty text fails ("ENOENT empty path").
Result<std::string> normalize(std::string_view path);

// A stable number for a path (64-bit FNV-1a of its bytes), given as its inode number.
std::uint64_t inode_of(std::string_view path);

}  // namespace velkor::fs_path
