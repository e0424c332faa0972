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
//   read, reading only      pread {path, offset, len}, a window of at most 8 MiB kept per open file;
//                           where pread is ENOSYS, readFile {path} once, the whole file
//   read, writing           the open file's buffer
//   write                   the open file's buffer (O_APPEND: at its end)
//   flush, release          writeFile {path, content, mode} when the buffer changed since (not
//                           after an unlink of the path, nor again after a failure)
//   truncate                an open file's buffer when written through one, else truncate {path, len}
//   symlink, readlink       symlink {target, path}, readLink {path}
//   chmod, utimens          chmod {path, mode}, utimes {path, atimeMs, mtimeMs} (a time left as it
//                           is: lstat {path} first)
//
// A call that fails makes the kernel's operation fail with the errno its text begins with (EIO for a
// text that begins with none); a result of the wrong shape fails with EIO. The kernel keeps nothing:
// attributes, entries and data are asked for each time (the other side may change them).
//
// Requests are served on threads of the tree's own. Unmounting (lazily: files still open get ENOTCONN
// from then on) stops them, after any call in progress has returned.
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "support/result.h"

#include <memory>
#include <string>

namespace velkor::devkit {

class FuseTree {
 public:
  // Whether FUSE can work here: /dev/fuse opens, and this process is root or fusermount3 is on the
  // PATH. The failure's text names what is missing.
  static Result<void> available();

  // Mounts a tree served by `fs` (which must outlive it) at `mount_point`, an existing empty
  // directory, and starts serving it.
  static Result<std::unique_ptr<FuseTree>> mount(FsCalls& fs, const std::string& mount_point);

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
