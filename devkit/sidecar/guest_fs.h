// The guest filesystem requests of a VM, served by its mounts through the operation set of fs_calls.h.
//
// A guest path is normalised first (normalize_path) and belongs to the mount with the longest guest
// path that contains it: a mount at /data contains /data and /data/x, not /database. The mount sees
// the path relative to its guest path (/data/x is /x there, /data is /); every path in an answer's
// entries is a guest path again. A request that changes something (WriteFile, CreateDir, Mkdir, Move,
// Remove) on a read-only mount is refused with EROFS before any call is made.
//
//   request            calls                                  answer
//   ReadFile           readFile {path}                        content (the base64 text), Base64
//   WriteFile          writeFile {path, content, mode?}       nothing; content Base64 as received,
//                                                             Utf8 or no encoding: the text's bytes
//                                                             base64-encoded (no content: empty file)
//   CreateDir, Mkdir   mkdir {path, recursive, mode?}         nothing
//   Exists             exists {path}                          exists
//   Stat, Lstat        stat / lstat {path}                    stat (negative, missing or non-integer
//                                                             numbers become 0, as do u32 fields out
//                                                             of range)
//   ReadDir            readDir {path}                         entries: name and guest path, flags
//                                                             false, size 0
//   ReadDirRecursive   readDirWithTypes {path}, and stat      entries in pre-order (a directory before
//                      {path} of each entry (lstat of a       its descendants) with flags and size;
//                      symbolic link, which is never          children of the listed directory are
//                      followed)                              depth 0, a directory at depth d is
//                                                             entered only when d < max_depth (no
//                                                             max_depth: no limit)
//   Move               rename {oldPath, newPath}              nothing; destination_path on another
//                                                             mount: EXDEV
//   Remove             lstat {path}, then removeFile or       nothing; with `recursive` a directory's
//                      removeDir {path}                       children go first (depth first), then
//                                                             the directory; the root of a mount:
//                                                             EBUSY, before any call
// Every other operation is refused with ENOSYS. The answer's `path` is the request's, as received.
//
// A failure is a RejectedResponse: its code the errno word its text begins with ("EIO" for a text
// that begins with none, such as a JS-bridge failure of the plug-in's own), its message the whole
// text, with a colon after a leading errno word ("ENOENT no such file" becomes "ENOENT: no such
// file"), so that a client showing the message beside its code reads the code once. A result of the wrong shape fails with "EIO unexpected {operation} result: {json}".
#pragma once

#include "devkit/sidecar/fs_calls.h"
#include "sidecar-protocol/requests.h"
#include "sidecar-protocol/responses.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::devkit {

struct Mount {
  std::string guest_path;  // normalised
  bool read_only = false;
  std::shared_ptr<FsCalls> fs;
};

// The mounts of one VM, in any order; at most one per guest path.
using MountTable = std::vector<Mount>;

// Makes every call it needs on the calling thread, one after another (a JS-bridge mount's block it).
sidecar::ResponsePayload serve_guest_fs(const sidecar::GuestFilesystemCallRequest& request, const MountTable& mounts);

// The same answer with a read's content kept aside, where the mount gave it: `payload`'s content is
// then present and empty, for a frame written with `content->view()` in its place.
struct GuestFsAnswer {
  sidecar::ResponsePayload payload;
  std::optional<FileText> content;
};
GuestFsAnswer answer_guest_fs(const sidecar::GuestFilesystemCallRequest& request, const MountTable& mounts);

// Whether serving `request` may call a mount that waits for the plug-in (the paths it names, as
// `serve_guest_fs` finds their mounts). A request that may not is answered without waiting on anyone.
bool guest_fs_waits_for_plugin(const sidecar::GuestFilesystemCallRequest& request, const MountTable& mounts);

// The errno word `text` begins with: "E" and capital letters or digits, ended by a space, a colon or
// the end. "EIO" when it begins with none.
std::string errno_word(std::string_view text);

}  // namespace velkor::devkit
