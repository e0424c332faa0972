// The VM's root filesystem, kept in the actor's SQL storage (table `velkor_fs_entries`): one row per
// directory, regular file or symbolic link, keyed by its normalised path. Guest programs reach it
// only through `handle_fs_call`, which the actor's JS-bridge handler calls with each operation the
// sidecar sends; the action layer writes into it with `write_file` and `create_dir`.
//
// File content travels and rests as standard padded base64 text. Errors are one message each; those
// the filesystem detects itself begin with an errno word ("ENOENT ...", "EISDIR ..."), gateway
// failures carry the host's text as it is.
#pragma once

#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::plugin::persistence {

// The operation's JSON result, none for an operation that returns nothing, or its error.
using FsOutcome = Result<std::optional<boost::json::value>>;

// Serves one operation (one of 22 names, matched exactly) with its JSON arguments. Every call first
// makes sure the root row "/" exists, also when the operation is unknown or its arguments are wrong.
// `args` is read before this returns (a file's content is moved out of it, so a caller done with its
// arguments hands them over); `ctx` must outlive the task. A call takes no lock: its statements may
// interleave with those of other calls, and only `rename` is all or nothing.
runtime::Task<FsOutcome> handle_fs_call(const HostCtx& ctx, std::string_view operation, boost::json::value args);

// writeFile's steps, for the action layer: creates or overwrites the regular file at `path` with the
// base64 `content` (stored as given; 33188 when `mode` is none), under an existing directory. It does
// not make the root row.
runtime::Task<Result<void>> write_file(const HostCtx& ctx, std::string_view path, std::string_view content,
                                       std::optional<std::int64_t> mode = std::nullopt);
// Creates a directory; with `recursive`, its missing ancestors too (with the same mode), and an
// existing directory is fine. "/" succeeds without writing. Ancestors made before a failure stay.
runtime::Task<Result<void>> create_dir(const HostCtx& ctx, std::string_view path, bool recursive, std::int64_t mode);

}  // namespace velkor::plugin::persistence
