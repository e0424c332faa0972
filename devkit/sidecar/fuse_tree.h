// A filesystem of the kernel's, mounted at an empty directory, whose every operation is served by
// calls of one FsCalls (fs_calls.h). Paths are the tree's own: the mount point's /x is the call's /x.
//
//   kernel operation        calls
//   getattr                 lstat {path}; the size of a file open for writing is its buffer's
//   readdir                 readDir {path}
//   mkdir                   mkdir {path, mode}
//   unlink, rmdir           removeFile {path}, removeDir {path}
//   rename                  rename {oldPath, newPath} (no rename flags: EINVAL)
//   create                  writeFile {path, content "", mode}
//   open for writing        lstat {path}, then readFile {path} (O_TRUNC: writeFile {path, "", mode})
//   read, reading only      pread {path, offset, len}, a window of `window_bytes` kept per open file;
//                           where pread is ENOSYS, readFile {path} once, the whole file
//   read, writing           the open file's buffer
//   write                   the open file's buffer (O_APPEND: at its end)
//   flush, release          writeFile {path, content, mode} when the buffer changed since (not
//                           after an unlink of the path, nor again after a failure)
//   truncate                an open file's buffer when written through one, else truncate {path, len}
//                           (either way at most max_file_bytes)
//   symlink, readlink       symlink {target, path}, readLink {path}
//   chmod, utimens          chmod {path, mode}, utimes {path, atimeMs, mtimeMs} (a time left as it
//                           is: lstat {path} first)
//
// A call that fails makes the kernel's operation fail with the errno its text begins with (EIO for a
// text that begins with none); a result of the wrong shape fails with EIO. The kernel keeps nothing:
// attributes, entries and data are asked for each time (the other side may change them).
//
// Bounds, so that what a program does to the tree cannot make the sidecar hold without end:
// - an open file holds at most `max_file_bytes` (written whole at its close, in one call): a write or
//   truncate past it fails at once with EFBIG, and so does opening a larger file for writing;
// - the files open for writing hold at most `max_buffered_bytes` together: a write that would go past
//   it fails with ENOSPC;
// - the read windows hold at most `max_window_bytes` together: a window that would go past it first
//   lets go of the windows of files not being read at that moment (they are read again when needed).
// Beyond those, each of the serving threads holds the copies of at most one call in flight.
//
// A listing leaves out the names a program cannot hold (empty, ".", "..", holding "/" or NUL, or
// longer than NAME_MAX bytes), each with a line on standard error.
//
// The `shown` entries are names at the tree's root that the tree shows itself, whatever the calls
// hold there: empty directories, or symbolic links to a target. They are never written through, so a
// sandbox can mount its own folders over them without their mount points reaching the calls; changing
// one fails with EBUSY, and nothing is found beneath them.
//
// With `owner`, every entry is shown as that owner's (the calls keep no owners of their own).
// `allow_other` lets users other than the mounting one into the tree (a sandbox running under a uid
// of its own; the kernel allows it only to root unless configured otherwise).
//
// Requests are served on threads of the tree's own. Unmounting (lazily: files still open get ENOTCONN
// from then on) stops them, after any call in progress has returned; it first waits, at most 2 s, for
// the kernel to let go of directories that were open (it does so a moment after their close), whose
// listings the FUSE library keeps until then.
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "support/result.h"

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkor::devkit {

struct FuseTreeOptions {
  struct Shown {
    std::string name;         // one segment, at the root
    std::string link_target;  // empty for a directory
  };
  std::size_t max_file_bytes = 12 << 20;
  std::size_t window_bytes = 8 << 20;  // what one pread asks for
  std::size_t max_buffered_bytes = 64 << 20;
  std::size_t max_window_bytes = 64 << 20;
  std::vector<Shown> shown;
  std::optional<std::pair<uid_t, gid_t>> owner;
  bool allow_other = false;
};

class FuseTree {
 public:
  // Whether FUSE can work here: /dev/fuse opens, and this process is root or fusermount3 is on the
  // PATH. The failure's text names what is missing.
  static Result<void> available();

  // Mounts a tree served by `fs` (which must outlive it) at `mount_point`, an existing empty
  // directory, and starts serving it.
  static Result<std::unique_ptr<FuseTree>> mount(FsCalls& fs, const std::string& mount_point, FuseTreeOptions options = {});

  FuseTree(const FuseTree&) = delete;
  FuseTree& operator=(const FuseTree&) = delete;
  ~FuseTree();

  // Unmounts and joins the serving threads; once done, later calls do nothing.
  void unmount();

  const std::string& mount_point() const;

  struct State;

 private:
  explicit FuseTree(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velkor::devkit
