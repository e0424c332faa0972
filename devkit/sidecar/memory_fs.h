// A filesystem kept in memory, serving the operation set of fs_calls.h: the devkit sidecar's root when
// the VM's root is not a JS-bridge mount, and each mount a VM is configured with.
//
// It holds directories and regular files only, keyed by normalised path (normalize_path), starting
// with an empty root directory. A file's content is the standard padded base64 text it was written
// with, checked and kept as given. Directories have nlink 2 and size 0, files nlink 1 and the size
// their content decodes to; uid, gid, dev and rdev are 0; times are milliseconds since the epoch
// (all four set at creation; a write sets mtime and ctime, a rename ctime); ino is the 64-bit FNV-1a
// hash of the path.
//
//   operation         arguments                            result
//   stat, lstat       path                                 the stat object (below)
//   exists            path                                 true or false
//   readFile          path                                 the content's base64 text
//   writeFile         path, content (base64), mode?        none; creates or replaces a file (mode
//                                                          33188 unless given) under an existing
//                                                          directory
//   mkdir             path, recursive?, mode?              none; mode 16877 unless given; recursive
//                                                          only for JSON true: missing ancestors are
//                                                          made too and an existing directory is fine
//   readDir           path                                 the children's names, in byte order
//   readDirWithTypes  path                                 [{isDirectory, isSymbolicLink, name}], same
//                                                          order
//   rename            oldPath, newPath                     none; moves a directory with everything
//                                                          beneath it, replacing a file or an empty
//                                                          directory of the same kind
//   removeFile        path                                 none
//   removeDir         path                                 none; the directory must be empty
//
// The stat object: {atimeMs, birthtimeMs, blocks, ctimeMs, dev, gid, ino, isDirectory, isSymbolicLink,
// mode, mtimeMs, nlink, rdev, size, uid}, integers and booleans (blocks: 512-byte units, rounded up).
//
// Failures, one text each: "EINVAL missing string arg {key}", "ENOENT empty path", "ENOENT no such
// file or directory: {path}", "ENOTDIR not a directory: {path}", "ENOTDIR parent is not a directory:
// {parent}", "EISDIR is a directory: {path}", "EEXIST file exists: {path}", "ENOTEMPTY directory not
// empty: {path}", "ENOTEMPTY target directory not empty: {path}", "EBUSY cannot remove root
// directory", "EBUSY cannot rename root directory", "EINVAL cannot move directory into itself",
// "EINVAL invalid base64 file content: {why}", "ENOSYS unsupported operation {name}". Paths in them
// are normalised. A call that fails changes nothing.
//
// Thread-safe: each call runs whole under the filesystem's lock.
#pragma once

#include "devkit/sidecar/fs_calls.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit {

class MemoryFs final : public FsCalls {
 public:
  MemoryFs();
  FsOutcome call(std::string_view operation, const boost::json::object& args) override;

  // What is kept of one path.
  struct Entry {
    bool is_directory = false;
    std::string content;  // base64 text; empty for a directory
    std::int64_t size = 0;
    std::int64_t mode = 0;
    std::int64_t atime_ms = 0, mtime_ms = 0, ctime_ms = 0, birthtime_ms = 0;
  };

 private:
  struct Op;
  FsOutcome stat(const boost::json::object& args);
  FsOutcome exists(const boost::json::object& args);
  FsOutcome read_file(const boost::json::object& args);
  FsOutcome write_file(const boost::json::object& args);
  FsOutcome mkdir(const boost::json::object& args);
  FsOutcome read_dir(const boost::json::object& args);
  FsOutcome read_dir_with_types(const boost::json::object& args);
  FsOutcome rename(const boost::json::object& args);
  FsOutcome remove_file(const boost::json::object& args);
  FsOutcome remove_dir(const boost::json::object& args);

  Result<const Entry*> existing(const std::string& path) const;
  Result<void> parent_is_directory(const std::string& path) const;
  Result<std::vector<std::string>> children(const std::string& dir) const;  // names, byte order
  bool has_children(const std::string& dir) const;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;  // by normalised path; "/" is always there
};

}  // namespace velkor::devkit
