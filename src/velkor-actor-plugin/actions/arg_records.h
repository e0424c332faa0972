// The records that clients pass as action arguments.
//
// Each is declared once; its CBOR reading follows from the declaration (codec/cbor_read.h): a map keyed
// by the camelCase field names, or an array in field order. A field marked `defaulted` takes its default
// when missing, in either form; an optional field without it is absent when missing from a map and
// fails when an array ends before it. `WriteFileContent` has a reader of its own (below).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "codec/cbor_view.h"
#include "codec/record.h"
#include "support/bytes.h"
#include "support/result.h"
#include "support/shared_bytes.h"

namespace velkor::actions {

using TextMap = std::map<std::string, std::string>;

struct ExecActionOptions {
  TextMap env;
  std::optional<std::string> cwd;
  friend bool operator==(const ExecActionOptions&, const ExecActionOptions&) = default;
};
VELKOR_RECORD(ExecActionOptions, (env, cwd), codec::camel_case, codec::defaulted("env"))

struct SpawnActionOptions {
  TextMap env;
  std::optional<std::string> cwd;
  std::optional<bool> stream_stdin;
  friend bool operator==(const SpawnActionOptions&, const SpawnActionOptions&) = default;
};
VELKOR_RECORD(SpawnActionOptions, (env, cwd, stream_stdin), codec::camel_case, codec::defaulted("env"))

struct OpenShellActionOptions {
  std::optional<std::string> command;
  std::vector<std::string> args;
  TextMap env;
  std::optional<std::string> cwd;
  std::optional<std::uint16_t> cols;
  std::optional<std::uint16_t> rows;
  friend bool operator==(const OpenShellActionOptions&, const OpenShellActionOptions&) = default;
};
VELKOR_RECORD(OpenShellActionOptions, (command, args, env, cwd, cols, rows), codec::camel_case,
              codec::defaulted("args"), codec::defaulted("env"))

// The body of `vmFetch`: a text (its UTF-8 bytes) or an array of byte values. Anything else fails as
// an array of bytes does.
struct FetchBody {
  Bytes bytes;
  friend bool operator==(const FetchBody&, const FetchBody&) = default;
};
Result<FetchBody> cbor_read(std::type_identity<FetchBody>, cbor::View item);

struct FetchOptions {
  std::optional<std::string> method;
  std::optional<TextMap> headers;
  std::optional<FetchBody> body;
  friend bool operator==(const FetchOptions&, const FetchOptions&) = default;
};
VELKOR_RECORD(FetchOptions, (method, headers, body), codec::camel_case, codec::all_defaulted)

struct CreateSessionOptionsDto {
  std::optional<std::string> cwd;
  TextMap env;
  bool skip_os_instructions = false;
  std::optional<std::string> additional_instructions;
  friend bool operator==(const CreateSessionOptionsDto&, const CreateSessionOptionsDto&) = default;
};
VELKOR_RECORD(CreateSessionOptionsDto, (cwd, env, skip_os_instructions, additional_instructions), codec::camel_case,
              codec::all_defaulted)

struct DeleteFileOptions {
  bool recursive = false;
  friend bool operator==(const DeleteFileOptions&, const DeleteFileOptions&) = default;
};
VELKOR_RECORD(DeleteFileOptions, (recursive), codec::camel_case, codec::all_defaulted)

// File content as a client gives it, always taken as bytes. Read (its check first) as, in order: a
// text or a byte string (its bytes), an array of integers 0..255, or the pair ["$Uint8Array", padded
// standard base64 text]. None of them: "data did not match any variant of untagged enum
// WriteFileContent". A definite text or byte string inside lent argument bytes is shared, not copied
// (support/shared_bytes.h); the other forms allocate the content alone.
struct WriteFileContent {
  SharedBytes bytes;
  friend bool operator==(const WriteFileContent&, const WriteFileContent&) = default;
};
Result<WriteFileContent> cbor_read(std::type_identity<WriteFileContent>, cbor::View item);

struct WriteFilesEntryArg {
  std::string path;
  WriteFileContent content;
  friend bool operator==(const WriteFilesEntryArg&, const WriteFilesEntryArg&) = default;
};
VELKOR_RECORD(WriteFilesEntryArg, (path, content), codec::camel_case)

struct CronExecAction {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const CronExecAction&, const CronExecAction&) = default;
};
VELKOR_RECORD(CronExecAction, (command, args), codec::defaulted("args"))

struct CronSessionAction {
  std::string agent_type;  // the key stays snake case
  std::string prompt;
  friend bool operator==(const CronSessionAction&, const CronSessionAction&) = default;
};
VELKOR_RECORD(CronSessionAction, (agent_type, prompt))

// What a cron job runs: {"type": "exec", "command", "args"} (no arguments when "args" is missing) or
// {"type": "session", "agent_type", "prompt"}, or the same as an array whose first element is the type.
struct CronActionDto {
  std::variant<CronExecAction, CronSessionAction> value;
  friend bool operator==(const CronActionDto&, const CronActionDto&) = default;
};
VELKOR_UNION(CronActionDto, codec::internally_tagged("type"), "exec", "session")

// What a cron job does when its previous run is still going.
enum class CronOverlap { Allow, Skip, Queue };
VELKOR_ENUM(CronOverlap, codec::lower_case, Allow, Skip, Queue)

struct CronJobOptionsDto {
  std::optional<std::string> id;
  std::string schedule;
  CronActionDto action;
  std::optional<CronOverlap> overlap;
  friend bool operator==(const CronJobOptionsDto&, const CronJobOptionsDto&) = default;
};
VELKOR_RECORD(CronJobOptionsDto, (id, schedule, action, overlap), codec::camel_case, codec::defaulted("id"),
              codec::defaulted("overlap"))

}  // namespace velkor::actions
