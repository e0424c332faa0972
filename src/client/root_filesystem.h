// The root filesystem of a VM, as the client configuration gives it: an overlay of a writable layer
// over lower layers (the sidecar's base filesystem, or snapshot exports carried inline), or a native
// mount plugin that serves the whole root.
//
// Reading from JSON: keys are matched exactly and unknown ones skipped, a record may also be an
// array of its fields in order, and enumerations read as their text or as {"text": null}. A lower
// layer is first tried as the tagged base layer, then as a snapshot export; whatever fails inside a
// layer fails as "data did not match any variant of untagged enum RootLowerInput".
//
// Nothing is checked for consistency here (a native root with lower layers, an entry's mode): the
// VM configuration document does that when it is built.
#pragma once

#include "codec/record.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::config {

enum class RootFilesystemKind { Overlay, Native };
VELKOR_ENUM(RootFilesystemKind, codec::lower_case, Overlay, Native)

// Unset counts as ephemeral.
enum class RootFilesystemMode { Ephemeral, ReadOnly };
VELKOR_ENUM(RootFilesystemMode, codec::kebab_case, Ephemeral, ReadOnly)

enum class DirEntryType { File, Directory, Symlink };
VELKOR_ENUM(DirEntryType, codec::lower_case, File, Directory, Symlink)

enum class FilesystemEntryEncoding { Utf8, Base64 };
VELKOR_ENUM(FilesystemEntryEncoding, codec::lower_case, Utf8, Base64)

// A mount plugin: its name and its settings, kept as given and never interpreted here.
struct MountPlugin {
  std::string id;
  std::optional<boost::json::value> config;  // null reads as absent
  friend bool operator==(const MountPlugin&, const MountPlugin&) = default;
};
VELKOR_RECORD(MountPlugin, (id, config))

// One file, directory or link of a snapshot. `mode` is octal digits, with or without "0o", checked
// only when the VM document is built; nothing is checked against `type`.
struct FilesystemEntry {
  std::string path;
  DirEntryType type = DirEntryType::File;
  std::string mode;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::string> content;
  std::optional<FilesystemEntryEncoding> encoding;
  std::optional<std::string> target;
  friend bool operator==(const FilesystemEntry&, const FilesystemEntry&) = default;
};
VELKOR_RECORD(FilesystemEntry, (path, type, mode, uid, gid, content, encoding, target))

struct FilesystemSnapshotEntries {
  std::vector<FilesystemEntry> entries;
  friend bool operator==(const FilesystemSnapshotEntries&, const FilesystemSnapshotEntries&) = default;
};
VELKOR_RECORD(FilesystemSnapshotEntries, (entries))

struct FilesystemSnapshotExport {
  std::string format;  // kept, not interpreted
  FilesystemSnapshotEntries filesystem;
  friend bool operator==(const FilesystemSnapshotExport&, const FilesystemSnapshotExport&) = default;
};
VELKOR_RECORD(FilesystemSnapshotExport, (format, filesystem))

enum class SnapshotExportKind { SnapshotExport };
VELKOR_ENUM(SnapshotExportKind, codec::kebab_case, SnapshotExport)

struct RootSnapshotExport {
  SnapshotExportKind kind = SnapshotExportKind::SnapshotExport;
  FilesystemSnapshotExport source;
  friend bool operator==(const RootSnapshotExport&, const RootSnapshotExport&) = default;
};
VELKOR_RECORD(RootSnapshotExport, (kind, source))

// The sidecar's own base filesystem. Its tagged form ignores every other key.
struct BundledBaseFilesystem {
  friend bool operator==(const BundledBaseFilesystem&, const BundledBaseFilesystem&) = default;
};
VELKOR_RECORD(BundledBaseFilesystem, ())

// {"kind": "bundled-base-filesystem"} (or the position 0), or ["bundled-base-filesystem"].
struct TaggedRootLower {
  std::variant<BundledBaseFilesystem> value;
  friend bool operator==(const TaggedRootLower&, const TaggedRootLower&) = default;
};
VELKOR_UNION(TaggedRootLower, codec::internally_tagged("kind"), "bundled-base-filesystem")

struct RootLowerInput {
  std::variant<TaggedRootLower, RootSnapshotExport> value;
  friend bool operator==(const RootLowerInput&, const RootLowerInput&) = default;

  bool is_base_layer() const { return value.index() == 0; }
  const RootSnapshotExport* snapshot() const { return std::get_if<RootSnapshotExport>(&value); }
};
VELKOR_UNION(RootLowerInput, codec::untagged)

// Every field may be left out; `type`, `disableDefaultBaseLayer` and `lowers` do not take null.
struct RootFilesystemConfig {
  RootFilesystemKind type = RootFilesystemKind::Overlay;
  std::optional<RootFilesystemMode> mode;
  std::optional<MountPlugin> native_plugin;
  bool disable_default_base_layer = false;
  std::vector<RootLowerInput> lowers;
  friend bool operator==(const RootFilesystemConfig&, const RootFilesystemConfig&) = default;
};
VELKOR_RECORD(RootFilesystemConfig, (type, mode, native_plugin, disable_default_base_layer, lowers), codec::camel_case,
              codec::defaulted("type"), codec::defaulted("disable_default_base_layer"), codec::defaulted("lowers"))

}  // namespace velkor::config
