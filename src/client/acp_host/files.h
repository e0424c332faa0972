// The file methods agents call on the host: reading a file (as text, a window of its lines, or
// base64), writing one, listing a directory with the kind of each entry.
//
// Each goes through the VM's files (client/guest_fs.h) and so follows its path rules: a path must be
// absolute and normalised, and is never normalised here; writes are refused under "/proc" and
// "/etc/velkor", and make no missing directory. A refusal of the sidecar reaches the agent with its
// code in the error's data ({"code":"ENOENT"}).
//
//   fs/read_text_file (fs/read)   {path, line?, limit?, encoding?} -> {"content": text}
//   fs/write_text_file (fs/write) {path, content, encoding?}       -> null
//   fs/read_dir (fs/readDir)      {path}                           -> {"entries": [{name, path, type}]}
//
// Parameter errors name the short names above ("fs/read requires a string path").
#pragma once

#include "client/acp_host/host_method.h"
#include "client/velkor.h"
#include "runtime/task.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velkor::client {

// With "encoding" "base64" the bytes in base64 (line and limit ignored); otherwise the text, invalid
// UTF-8 replaced, and with "line" or "limit" only those lines: the text split at every "\n" (a
// trailing one leaves an empty last line), from line `line` (truncated, at least 1; lines count from
// 1) for `limit` lines (truncated, at least 0; all when absent), joined again with "\n".
runtime::Task<AcpResult<boost::json::value>> handle_acp_read_file(Velkor vm, boost::json::object params);
// "encoding" "base64" decodes the content strictly ("fs/write content is not valid base64: {why}",
// -32602); otherwise the text's bytes are written.
runtime::Task<AcpResult<boost::json::value>> handle_acp_write_file(Velkor vm, boost::json::object params);
// The entries in the sidecar's order, "." and ".." left out; "type" is "symlink", "directory" or
// "file", "path" the parent joined with the name.
runtime::Task<AcpResult<boost::json::value>> handle_acp_read_dir(Velkor vm, boost::json::object params);

// The lines `line` (1-based) to `line + limit - 1` of `text`, as "fs/read" selects them.
std::string select_text_lines(std::string_view text, std::optional<double> line, std::optional<double> limit);

}  // namespace velkor::client
