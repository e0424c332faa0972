// The ".vlkpkg" package file, as far as we read it: its 16-byte header and the manifest chunk.
//
// Layout, every integer little-endian:
//
//   offset 0    4 bytes   magic 0x89 'V' 'L' 'K'
//          4    u16       format version, 1
//          6    u16       flags, 0
//          8    u32       manifest length m
//          12   u32       index length i
//          16   m bytes   manifest chunk: an embedded u16 version, then that version's body (BARE)
//          16+m i bytes   index chunk (never read here)
//          ...            package data up to the end of the file (never read here)
//
// 16 + m + i (in 64 bits) must not exceed the file's length; more bytes after it are fine, and so
// are bytes after the body inside the manifest chunk. Only manifest version 1 exists.
//
// Every failure is a `VfsError`: an errno word ("EIO" for what the system refused, "EINVAL" for what
// the file holds) and a message; its text is "CODE: message". Paths in messages are shown with bytes
// that are not UTF-8 replaced by U+FFFD.
//
// Nothing here trusts the file: the header's lengths are checked against the file's length before
// anything is read, the manifest chunk is read into a buffer that grows only as its bytes arrive, and
// the BARE reader (codec/bare.h) checks every length against what is left. The manifest's types
// nest to a fixed depth. Pure apart from the file reads; thread-safe.
#pragma once

#include "codec/record.h"
#include "support/result.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::actions::package_file {

inline constexpr std::size_t kHeaderBytes = 16;

struct VfsError {
  std::string code;  // "EIO" or "EINVAL"
  std::string message;
  std::string text() const { return code + ": " + message; }
  friend bool operator==(const VfsError&, const VfsError&) = default;
};

template <class T>
using VfsResult = std::expected<T, VfsError>;

// Where the chunks lie, as the header gives them and the file's length bounds them.
struct VlkpkgHeader {
  std::uint64_t header_len = kHeaderBytes;
  std::uint64_t manifest_start = 0;
  std::uint64_t manifest_end = 0;
  std::uint64_t index_start = 0;
  std::uint64_t index_end = 0;
  std::uint64_t file_len = 0;
  std::uint32_t manifest_len = 0;
  std::uint32_t index_len = 0;
  friend bool operator==(const VlkpkgHeader&, const VlkpkgHeader&) = default;
};

// The manifest's records. We decode all of them but use only the package name, the version and
// whether an agent block is there; the other fields are kept for their byte layout alone.
struct ManPage {
  std::string name;
  std::string path;
  friend bool operator==(const ManPage&, const ManPage&) = default;
};
VELKOR_RECORD(ManPage, (name, path))

struct CommandTarget {
  std::string command;
  std::string target;
  friend bool operator==(const CommandTarget&, const CommandTarget&) = default;
};
VELKOR_RECORD(CommandTarget, (command, target))

struct ProvidesFile {
  std::string source;
  std::string destination;
  friend bool operator==(const ProvidesFile&, const ProvidesFile&) = default;
};
VELKOR_RECORD(ProvidesFile, (source, destination))

struct AgentBlock {
  std::string entrypoint;
  bool interactive = false;
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  friend bool operator==(const AgentBlock&, const AgentBlock&) = default;
};
VELKOR_RECORD(AgentBlock, (entrypoint, interactive, env, args))

struct ProvidesBlock {
  std::map<std::string, std::string> aliases;
  std::vector<ProvidesFile> files;
  friend bool operator==(const ProvidesBlock&, const ProvidesBlock&) = default;
};
VELKOR_RECORD(ProvidesBlock, (aliases, files))

// The version-1 manifest body, fields in wire order.
struct PackageManifest {
  std::string name;
  std::string version;
  std::optional<AgentBlock> agent;
  std::optional<ProvidesBlock> provides;
  std::vector<CommandTarget> commands;
  std::vector<ManPage> man_pages;
  std::optional<std::string> description;
  friend bool operator==(const PackageManifest&, const PackageManifest&) = default;
};
VELKOR_RECORD(PackageManifest, (name, version, agent, provides, commands, man_pages, description))

// The header from the file's first bytes and the file's length; every failure is "EINVAL", checked
// in this order: the prefix is shorter than 16 bytes, the file is, the magic, the format version,
// the flags, the chunks run past the end of the file.
VfsResult<VlkpkgHeader> parse_vlkpkg_header_from_prefix(std::span<const std::uint8_t> prefix, std::uint64_t file_len);

namespace versioned {

// The body of manifest version `version`: only 1 is known ("invalid package manifest version: {}"
// otherwise); the BARE reader's message on a bad body. Bytes after the body are ignored.
Result<PackageManifest> deserialize_version(std::span<const std::uint8_t> body, std::uint16_t version);

// A manifest chunk: its embedded version, then the body. Every failure has the outermost message
// "decode package manifest", over "payload too short for embedded version" or the body's failure.
Result<PackageManifest> decode_package_manifest(std::span<const std::uint8_t> chunk);

}  // namespace versioned

// Opens the file, reads its header and then its manifest chunk alone, and decodes the manifest.
// Blocking. The file is opened without waiting for a writer (a FIFO put in a package's place fails
// instead of holding the caller) and closed again on every way out. Failures, in order:
//   "open {path}: {system error}"                                   EIO
//   "stat {path}: {system error}"                                   EIO
//   "read {path} header: {system error}"                            EIO (a file shorter than 16
//                                                                   bytes: "failed to fill whole buffer")
//   the header's failure, unchanged                                 EINVAL
//   "seek {path} manifest: {system error}"                          EIO
//   "read {path} manifest: {system error}"                          EIO (likewise at an early end)
//   "decode package manifest in {path}: decode package manifest"    EINVAL
// Interrupted reads are retried; nothing else is.
VfsResult<PackageManifest> read_manifest_chunk_from_file(const std::filesystem::path& path);

}  // namespace velkor::actions::package_file
