// The one operation set every mount of the devkit sidecar serves, whatever keeps its files: an
// operation name and a JSON object of arguments in; a JSON value, no value, or an error out. The names,
// arguments and results are those of the plug-in's JS-bridge handler (see memory_fs.h for the list),
// so a JS-bridge mount forwards each call unchanged and the in-memory filesystem answers the same
// calls itself. An error's text begins with its errno word ("ENOENT no such file or directory: /x").
//
// Paths in the arguments are the mount's own: a mount at /data sees the guest's /data/x as /x.
#pragma once

#include "sidecar-protocol/protocol.h"
#include "support/result.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::devkit {

// The operation's JSON value, none for an operation without one, or its error.
using FsOutcome = Result<std::optional<boost::json::value>>;

// The normalised form of a path, by the rule the plug-in's storage uses (support/fs_path.h).
Result<std::string> normalize_path(std::string_view path);

// The failure of an operation whose result has the wrong shape: "EIO unexpected {operation} result:
// {json}", or "... result: none" without one.
Error unexpected_result(std::string_view operation, const std::optional<boost::json::value>& result);

// A file's content as base64 text: the part of `text` from `offset`, `size` bytes long. A result that
// came as a JSON string with nothing to unescape is kept as it came, quotes and all, and its content
// sent from where it lies.
struct FileText {
  std::string text;
  std::size_t offset = 0;
  std::size_t size = 0;

  static FileText whole(std::string text) {
    const std::size_t size = text.size();
    return {std::move(text), 0, size};
  }
  std::string_view view() const { return std::string_view(text).substr(offset, size); }
  // The content as a text of its own.
  std::string take() && { return offset == 0 && size == text.size() ? std::move(text) : std::string(view()); }
};

// Implementations are shared by the threads that serve guest calls: every call must be thread-safe.
//
// The two operations that carry a whole file have calls of their own, with the content as the base64
// text: by default they go through `call`; a mount that can pass the text on without making a JSON
// value of it does so, with the same results.
class FsCalls {
 public:
  virtual ~FsCalls() = default;
  virtual FsOutcome call(std::string_view operation, const boost::json::object& args) = 0;
  // readFile {path}: its result when that is a JSON string, or `unexpected_result` of it.
  virtual Result<FileText> read_file_text(const std::string& path);
  // writeFile {path, content, mode?}, `content` as given.
  virtual FsOutcome write_file_text(const std::string& path, std::string_view content, std::optional<std::uint32_t> mode);
  // Whether a call may wait for the plug-in, and so must never run on the thread that reads its answers.
  virtual bool waits_for_plugin() const { return false; }
};

// Makes one JS-bridge call to the plug-in under a VM's scope and waits for its answer. Thread-safe and
// blocking; never to be called from the thread that reads the plug-in's answers.
class JsBridgeCaller {
 public:
  virtual ~JsBridgeCaller() = default;
  // The call with its arguments as JSON text: the result's JSON text as the plug-in wrote it, none,
  // or the failure.
  virtual Result<std::optional<std::string>> call_text(const sidecar::VmOwnership& scope, std::string_view mount_id,
                                                       std::string_view operation, std::string args) = 0;
  // The same with the arguments' text in pieces, to be joined in order: by default joined and handed
  // to `call_text`; a caller that writes them into its request from where they lie copies a large
  // one once.
  virtual Result<std::optional<std::string>> call_pieces(const sidecar::VmOwnership& scope, std::string_view mount_id,
                                                         std::string_view operation,
                                                         std::span<const std::string_view> args);
  // The same with the arguments as a value and the result parsed ("EIO invalid JS-bridge result of
  // {operation}: {why}" when it does not parse).
  FsOutcome call(const sidecar::VmOwnership& scope, std::string_view mount_id, std::string_view operation,
                 const boost::json::object& args);
};

// A JS-bridge mount: every call goes to the plug-in as it is, under `scope` and `mount_id`. Without a
// caller (a core driven without a server) every call fails with ENOSYS.
class BridgeFs final : public FsCalls {
 public:
  BridgeFs(JsBridgeCaller* caller, sidecar::VmOwnership scope, std::string mount_id)
      : caller_(caller), scope_(std::move(scope)), mount_id_(std::move(mount_id)) {}
  FsOutcome call(std::string_view operation, const boost::json::object& args) override {
    if (caller_ == nullptr) return fail("ENOSYS JS-bridge calls are not made here: " + std::string(operation));
    return caller_->call(scope_, mount_id_, operation, args);
  }
  // Both write the arguments' text and read the result's without a JSON value of the content.
  Result<FileText> read_file_text(const std::string& path) override;
  FsOutcome write_file_text(const std::string& path, std::string_view content, std::optional<std::uint32_t> mode) override;
  bool waits_for_plugin() const override { return true; }

 private:
  JsBridgeCaller* caller_;
  sidecar::VmOwnership scope_;
  std::string mount_id_;
};

}  // namespace velkor::devkit
