// The file actions: each decodes its arguments, runs one guest file operation of the VM client
// (client/guest_fs.h) and ends the call with one reply.
//
//   readFile (path)                  the file's bytes (the "$Uint8Array" pair)
//   writeFile (path, content)        null; the content always goes as bytes; no parent is created
//   stat (path)                      the path's stat
//   mkdir (path)                     null; every missing level is made, an existing path is fine
//   readdir (path)                   the names as the sidecar lists them
//   readdirEntries (path)            {name, isDirectory, isSymbolicLink} per entry, without "." and
//                                    ".."; null when the failure mentions ENOENT or ENOTDIR
//   readdirRecursive (path)          {path, type, size} per entry of the tree
//   exists (path)                    a boolean
//   move (from, to)                  null
//   deleteFile (path[, {recursive}]) null
//   readFiles (paths)                {path, content} or {path, error} per path, in order
//   writeFiles ([{path, content}])   {path, success[, error]} per entry, in order; parents are made
//
// A failed readFile or writeFile is also logged locally (ERROR "read_file failed" / "write_file
// failed", with the error and the path). The batches fail only when their arguments do not decode.
#pragma once

#include "client/guest_fs.h"
#include "codec/record.h"
#include "runtime/task.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"

#include <optional>
#include <string>
#include <vector>

namespace velkor::actions {

struct ReaddirEntryDto {
  std::string name;
  bool is_directory = false;
  bool is_symbolic_link = false;
  friend bool operator==(const ReaddirEntryDto&, const ReaddirEntryDto&) = default;
};
VELKOR_RECORD(ReaddirEntryDto, (name, is_directory, is_symbolic_link), codec::camel_case)

struct BatchReadResultDto {
  std::string path;
  std::optional<Bytes> content;
  std::optional<std::string> error;
  friend bool operator==(const BatchReadResultDto&, const BatchReadResultDto&) = default;
};
VELKOR_RECORD(BatchReadResultDto, (path, content, error), codec::camel_case, codec::all_omit_absent)

struct BatchWriteResultDto {
  std::string path;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const BatchWriteResultDto&, const BatchWriteResultDto&) = default;
};
VELKOR_RECORD(BatchWriteResultDto, (path, success, error), codec::camel_case, codec::omit_absent("error"))

namespace files {

// The sidecar's base64 text goes into the reply as it came once it is found canonical.
runtime::Task<Result<base64::Text>> read_file(ActionContext cx, std::string path);
runtime::Task<Result<void>> write_file(ActionContext cx, std::string path, WriteFileContent content);
runtime::Task<Result<client::VirtualStat>> stat(ActionContext cx, std::string path);
runtime::Task<Result<void>> mkdir(ActionContext cx, std::string path);
runtime::Task<Result<std::vector<std::string>>> readdir(ActionContext cx, std::string path);
runtime::Task<Result<std::optional<std::vector<ReaddirEntryDto>>>> readdir_entries(ActionContext cx, std::string path);
runtime::Task<Result<std::vector<client::DirEntry>>> readdir_recursive(ActionContext cx, std::string path);
runtime::Task<Result<bool>> exists(ActionContext cx, std::string path);
runtime::Task<Result<void>> move(ActionContext cx, std::string from, std::string to);
runtime::Task<Result<void>> delete_file(ActionContext cx, std::string path, std::optional<DeleteFileOptions> options);
runtime::Task<Result<std::vector<BatchReadResultDto>>> read_files(ActionContext cx, std::vector<std::string> paths);
runtime::Task<Result<std::vector<BatchWriteResultDto>>> write_files(ActionContext cx,
                                                                     std::vector<WriteFilesEntryArg> entries);

// True when some message of the chain mentions ENOENT or ENOTDIR: a listing of what is no directory.
bool is_not_a_listable_dir(const Error& error);

}  // namespace files
}  // namespace velkor::actions
