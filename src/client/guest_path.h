// The normal form of a guest path, as the host services compute it from what a guest program or an
// agent names (a relative path joined to a working directory, a path with "." and ".." in it).
// Pure.
#pragma once

#include <string>
#include <string_view>

namespace velkor::client {

// Empty and "." pieces dropped, ".." dropping the piece before it (none at the top), the pieces
// joined by "/"; an absolute path keeps one leading "/" ("/.." is "/"), a relative one stays
// relative ("a//b/" is "a/b", "" stays "").
std::string normalize_guest_path(std::string_view path);

}  // namespace velkor::client
