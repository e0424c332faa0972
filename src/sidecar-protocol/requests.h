// Our requests to the sidecar: `RequestPayload` and the records and enumerations only requests carry.
//
// Each request is answered by one response under the same request id (responses.h): the success
// answer of the same variant index for indices 0 to 23, index + 2 for indices 26 to 32, or
// `RejectedResponse`. Several requests are never sent by us; they still encode and decode like the
// rest. Declaration order of fields, variants and enumerators is the wire format.
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/envelope.h"
#include "sidecar-protocol/events.h"
#include "support/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::sidecar {

// --- enumerations ----------------------------------------------------------------------------

enum class GuestFilesystemOperation {
  ReadFile, WriteFile, CreateDir, Mkdir, Exists, Stat, Lstat, ReadDir, ReadDirRecursive, RemoveFile, RemoveDir,
  Remove, Copy, Move, Rename, Realpath, Symlink, ReadLink, Link, Chmod, Chown, Utimes, Truncate, Pread, Pwrite,
};
VELKOR_ENUM(GuestFilesystemOperation, codec::keep_case, ReadFile, WriteFile, CreateDir, Mkdir, Exists, Stat, Lstat,
            ReadDir, ReadDirRecursive, RemoveFile, RemoveDir, Remove, Copy, Move, Rename, Realpath, Symlink, ReadLink,
            Link, Chmod, Chown, Utimes, Truncate, Pread, Pwrite)

enum class FilesystemOperation { Read, Write, Stat, ReadDir, Mkdir, Remove, Rename };
VELKOR_ENUM(FilesystemOperation, codec::keep_case, Read, Write, Stat, ReadDir, Mkdir, Remove, Rename)

enum class RootFilesystemEntryKind { File, Directory, Symlink };
VELKOR_ENUM(RootFilesystemEntryKind, codec::keep_case, File, Directory, Symlink)

enum class ContentEncoding { Utf8, Base64 };
VELKOR_ENUM(ContentEncoding, codec::keep_case, Utf8, Base64)

// The values below carry no meaning for us beyond their number: we send only Runtime0 (in
// `CreateVmRequest`) and never the others.
enum class GuestRuntimeKind { Runtime0, Runtime1, Runtime2 };
VELKOR_ENUM(GuestRuntimeKind, codec::keep_case, Runtime0, Runtime1, Runtime2)

enum class WasmPermissionTier { Tier0, Tier1, Tier2, Tier3 };
VELKOR_ENUM(WasmPermissionTier, codec::keep_case, Tier0, Tier1, Tier2, Tier3)

enum class OverlayMode { Mode0, Mode1 };
VELKOR_ENUM(OverlayMode, codec::keep_case, Mode0, Mode1)

enum class CommandPermission { Permission0, Permission1, Permission2, Permission3 };
VELKOR_ENUM(CommandPermission, codec::keep_case, Permission0, Permission1, Permission2, Permission3)

// --- sub-records -----------------------------------------------------------------------------

// One entry of a root filesystem image; responses carry it too.
struct RootFilesystemEntry {
  std::string path;
  RootFilesystemEntryKind kind = RootFilesystemEntryKind::File;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> content;
  std::optional<ContentEncoding> encoding;
  std::optional<std::string> target;
  bool executable = false;
  friend bool operator==(const RootFilesystemEntry&, const RootFilesystemEntry&) = default;
};
VELKOR_RECORD(RootFilesystemEntry, (path, kind, mode, uid, gid, content, encoding, target, executable))

struct MountPluginDescriptor {
  std::string id;
  std::string config;  // JSON text
  friend bool operator==(const MountPluginDescriptor&, const MountPluginDescriptor&) = default;
};
VELKOR_RECORD(MountPluginDescriptor, (id, config))

struct MountDescriptor {
  std::string guest_path;
  bool read_only = false;
  MountPluginDescriptor plugin;
  friend bool operator==(const MountDescriptor&, const MountDescriptor&) = default;
};
VELKOR_RECORD(MountDescriptor, (guest_path, read_only, plugin))

struct SoftwareDescriptor {
  std::string package_name;
  std::string root;
  friend bool operator==(const SoftwareDescriptor&, const SoftwareDescriptor&) = default;
};
VELKOR_RECORD(SoftwareDescriptor, (package_name, root))

struct ProjectedModuleDescriptor {
  std::string package_name;
  std::string entrypoint;
  friend bool operator==(const ProjectedModuleDescriptor&, const ProjectedModuleDescriptor&) = default;
};
VELKOR_RECORD(ProjectedModuleDescriptor, (package_name, entrypoint))

struct PackageDescriptor {
  std::string path;
  friend bool operator==(const PackageDescriptor&, const PackageDescriptor&) = default;
};
VELKOR_RECORD(PackageDescriptor, (path))

// Each scope is absent when it is not configured.
struct PermissionsPolicy {
  std::optional<FsPermissionScope> fs;
  std::optional<PatternPermissionScope> network;
  std::optional<PatternPermissionScope> child_process;
  std::optional<PatternPermissionScope> process;
  std::optional<PatternPermissionScope> env;
  std::optional<PatternPermissionScope> binding;
  friend bool operator==(const PermissionsPolicy&, const PermissionsPolicy&) = default;
};
VELKOR_RECORD(PermissionsPolicy, (fs, network, child_process, process, env, binding))

struct RegisteredHostCallbackExample {
  std::string description;
  std::string input;
  friend bool operator==(const RegisteredHostCallbackExample&, const RegisteredHostCallbackExample&) = default;
};
VELKOR_RECORD(RegisteredHostCallbackExample, (description, input))

struct RegisteredHostCallbackDefinition {
  std::string description;
  std::string input_schema;  // JSON text
  std::optional<std::uint64_t> timeout_ms;
  std::vector<RegisteredHostCallbackExample> examples;
  friend bool operator==(const RegisteredHostCallbackDefinition&, const RegisteredHostCallbackDefinition&) = default;
};
VELKOR_RECORD(RegisteredHostCallbackDefinition, (description, input_schema, timeout_ms, examples))

// --- requests --------------------------------------------------------------------------------

struct AuthenticateRequest {
  std::string client_name;
  std::string auth_token;  // never in a debug form or a log line
  std::uint16_t protocol_version = 0;
  std::uint32_t bridge_version = 0;
  friend bool operator==(const AuthenticateRequest&, const AuthenticateRequest&) = default;
};
VELKOR_RECORD(AuthenticateRequest, (client_name, auth_token, protocol_version, bridge_version), codec::secret("auth_token"))

struct OpenSessionRequest {
  SidecarPlacement placement;
  std::map<std::string, std::string> metadata;
  friend bool operator==(const OpenSessionRequest&, const OpenSessionRequest&) = default;
};
VELKOR_RECORD(OpenSessionRequest, (placement, metadata))

struct CreateVmRequest {
  GuestRuntimeKind runtime = GuestRuntimeKind::Runtime0;
  std::string config;  // the VM configuration document as JSON text
  friend bool operator==(const CreateVmRequest&, const CreateVmRequest&) = default;
};
VELKOR_RECORD(CreateVmRequest, (runtime, config))

struct DisposeVmRequest {
  DisposeReason reason = DisposeReason::Reason0;
  friend bool operator==(const DisposeVmRequest&, const DisposeVmRequest&) = default;
};
VELKOR_RECORD(DisposeVmRequest, (reason))

struct BootstrapRootFilesystemRequest {
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const BootstrapRootFilesystemRequest&, const BootstrapRootFilesystemRequest&) = default;
};
VELKOR_RECORD(BootstrapRootFilesystemRequest, (entries))

struct ConfigureVmRequest {
  std::vector<MountDescriptor> mounts;
  std::vector<SoftwareDescriptor> software;
  std::optional<PermissionsPolicy> permissions;
  std::optional<std::string> module_access_cwd;
  std::vector<std::string> instructions;
  std::vector<ProjectedModuleDescriptor> projected_modules;
  std::map<std::string, CommandPermission> command_permissions;
  std::vector<std::uint16_t> loopback_exempt_ports;
  std::vector<PackageDescriptor> packages;
  std::string packages_mount_at;
  std::vector<std::string> bootstrap_commands;
  std::vector<std::string> tool_shim_commands;
  friend bool operator==(const ConfigureVmRequest&, const ConfigureVmRequest&) = default;
};
VELKOR_RECORD(ConfigureVmRequest, (mounts, software, permissions, module_access_cwd, instructions, projected_modules,
                                   command_permissions, loopback_exempt_ports, packages, packages_mount_at,
                                   bootstrap_commands, tool_shim_commands))

// One host toolkit; `callbacks` is keyed by the callback's (tool's) name.
struct RegisterHostCallbacksRequest {
  std::string name;
  std::string description;
  std::vector<std::string> command_aliases;
  std::vector<std::string> registry_command_aliases;
  std::map<std::string, RegisteredHostCallbackDefinition> callbacks;
  friend bool operator==(const RegisterHostCallbacksRequest&, const RegisterHostCallbacksRequest&) = default;
};
VELKOR_RECORD(RegisterHostCallbacksRequest, (name, description, command_aliases, registry_command_aliases, callbacks))

struct CreateLayerRequest {
  friend bool operator==(const CreateLayerRequest&, const CreateLayerRequest&) = default;
};
VELKOR_RECORD(CreateLayerRequest, ())

struct SealLayerRequest {
  std::string layer_id;
  friend bool operator==(const SealLayerRequest&, const SealLayerRequest&) = default;
};
VELKOR_RECORD(SealLayerRequest, (layer_id))

struct ImportSnapshotRequest {
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const ImportSnapshotRequest&, const ImportSnapshotRequest&) = default;
};
VELKOR_RECORD(ImportSnapshotRequest, (entries))

struct ExportSnapshotRequest {
  std::string layer_id;
  friend bool operator==(const ExportSnapshotRequest&, const ExportSnapshotRequest&) = default;
};
VELKOR_RECORD(ExportSnapshotRequest, (layer_id))

struct CreateOverlayRequest {
  OverlayMode mode = OverlayMode::Mode0;
  std::optional<std::string> upper_layer_id;
  std::vector<std::string> lower_layer_ids;
  friend bool operator==(const CreateOverlayRequest&, const CreateOverlayRequest&) = default;
};
VELKOR_RECORD(CreateOverlayRequest, (mode, upper_layer_id, lower_layer_ids))

struct GuestFilesystemCallRequest {
  GuestFilesystemOperation operation = GuestFilesystemOperation::ReadFile;
  std::string path;
  std::optional<std::string> destination_path;
  std::optional<std::string> target;
  std::optional<std::string> content;
  std::optional<ContentEncoding> encoding;
  bool recursive = false;
  std::optional<std::uint32_t> max_depth;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> atime_ms;
  std::optional<std::uint64_t> mtime_ms;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> offset;
  friend bool operator==(const GuestFilesystemCallRequest&, const GuestFilesystemCallRequest&) = default;
};
VELKOR_RECORD(GuestFilesystemCallRequest, (operation, path, destination_path, target, content, encoding, recursive,
                                           max_depth, mode, uid, gid, atime_ms, mtime_ms, len, offset))

struct SnapshotRootFilesystemRequest {
  friend bool operator==(const SnapshotRootFilesystemRequest&, const SnapshotRootFilesystemRequest&) = default;
};
VELKOR_RECORD(SnapshotRootFilesystemRequest, ())

// We always leave `runtime` and `wasm_permission_tier` absent.
struct ExecuteRequest {
  std::string process_id;
  std::optional<std::string> command;
  std::optional<GuestRuntimeKind> runtime;
  std::optional<std::string> entrypoint;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;
  std::optional<WasmPermissionTier> wasm_permission_tier;
  friend bool operator==(const ExecuteRequest&, const ExecuteRequest&) = default;
};
VELKOR_RECORD(ExecuteRequest, (process_id, command, runtime, entrypoint, args, env, cwd, wasm_permission_tier))

struct WriteStdinRequest {
  std::string process_id;
  Bytes chunk;
  friend bool operator==(const WriteStdinRequest&, const WriteStdinRequest&) = default;
};
VELKOR_RECORD(WriteStdinRequest, (process_id, chunk))

struct CloseStdinRequest {
  std::string process_id;
  friend bool operator==(const CloseStdinRequest&, const CloseStdinRequest&) = default;
};
VELKOR_RECORD(CloseStdinRequest, (process_id))

struct KillProcessRequest {
  std::string process_id;
  std::string signal;  // a signal name
  friend bool operator==(const KillProcessRequest&, const KillProcessRequest&) = default;
};
VELKOR_RECORD(KillProcessRequest, (process_id, signal))

struct GetProcessSnapshotRequest {
  friend bool operator==(const GetProcessSnapshotRequest&, const GetProcessSnapshotRequest&) = default;
};
VELKOR_RECORD(GetProcessSnapshotRequest, ())

struct FindListenerRequest {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
  friend bool operator==(const FindListenerRequest&, const FindListenerRequest&) = default;
};
VELKOR_RECORD(FindListenerRequest, (host, port, path))

struct FindBoundUdpRequest {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const FindBoundUdpRequest&, const FindBoundUdpRequest&) = default;
};
VELKOR_RECORD(FindBoundUdpRequest, (host, port))

struct GetSignalStateRequest {
  std::string process_id;
  friend bool operator==(const GetSignalStateRequest&, const GetSignalStateRequest&) = default;
};
VELKOR_RECORD(GetSignalStateRequest, (process_id))

struct GetZombieTimerCountRequest {
  friend bool operator==(const GetZombieTimerCountRequest&, const GetZombieTimerCountRequest&) = default;
};
VELKOR_RECORD(GetZombieTimerCountRequest, ())

struct HostFilesystemCallRequest {
  FilesystemOperation operation = FilesystemOperation::Read;
  std::string path;
  std::uint64_t payload_size_bytes = 0;
  friend bool operator==(const HostFilesystemCallRequest&, const HostFilesystemCallRequest&) = default;
};
VELKOR_RECORD(HostFilesystemCallRequest, (operation, path, payload_size_bytes))

struct PersistenceLoadRequest {
  std::string key;
  friend bool operator==(const PersistenceLoadRequest&, const PersistenceLoadRequest&) = default;
};
VELKOR_RECORD(PersistenceLoadRequest, (key))

struct PersistenceFlushRequest {
  std::string key;
  std::uint64_t payload_size_bytes = 0;
  friend bool operator==(const PersistenceFlushRequest&, const PersistenceFlushRequest&) = default;
};
VELKOR_RECORD(PersistenceFlushRequest, (key, payload_size_bytes))

// An HTTP request into a VM port; `headers_json` is JSON text.
struct VmFetchRequest {
  std::uint16_t port = 0;
  std::string method;
  std::string path;
  std::string headers_json;
  std::optional<std::string> body;
  friend bool operator==(const VmFetchRequest&, const VmFetchRequest&) = default;
};
VELKOR_RECORD(VmFetchRequest, (port, method, path, headers_json, body))

struct GuestKernelCallRequest {
  std::string execution_id;
  std::string operation;
  Bytes payload;
  friend bool operator==(const GuestKernelCallRequest&, const GuestKernelCallRequest&) = default;
};
VELKOR_RECORD(GuestKernelCallRequest, (execution_id, operation, payload))

struct ResizePtyRequest {
  std::string process_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const ResizePtyRequest&, const ResizePtyRequest&) = default;
};
VELKOR_RECORD(ResizePtyRequest, (process_id, cols, rows))

struct GetResourceSnapshotRequest {
  friend bool operator==(const GetResourceSnapshotRequest&, const GetResourceSnapshotRequest&) = default;
};
VELKOR_RECORD(GetResourceSnapshotRequest, ())

struct LinkPackageRequest {
  std::string package_path;
  friend bool operator==(const LinkPackageRequest&, const LinkPackageRequest&) = default;
};
VELKOR_RECORD(LinkPackageRequest, (package_path))

struct GetProvidedCommandsRequest {
  friend bool operator==(const GetProvidedCommandsRequest&, const GetProvidedCommandsRequest&) = default;
};
VELKOR_RECORD(GetProvidedCommandsRequest, ())

// Two variants of the same shape (`WriteStdinRequest`, `ExtEnvelope`) differ only by their index.
struct RequestPayload {
  std::variant<AuthenticateRequest, OpenSessionRequest, CreateVmRequest, DisposeVmRequest,
               BootstrapRootFilesystemRequest, ConfigureVmRequest, RegisterHostCallbacksRequest, CreateLayerRequest,
               SealLayerRequest, ImportSnapshotRequest, ExportSnapshotRequest, CreateOverlayRequest,
               GuestFilesystemCallRequest, SnapshotRootFilesystemRequest, ExecuteRequest, WriteStdinRequest,
               CloseStdinRequest, KillProcessRequest, GetProcessSnapshotRequest, FindListenerRequest,
               FindBoundUdpRequest, GetSignalStateRequest, GetZombieTimerCountRequest, HostFilesystemCallRequest,
               PersistenceLoadRequest, PersistenceFlushRequest, VmFetchRequest, ExtEnvelope, GuestKernelCallRequest,
               ResizePtyRequest, GetResourceSnapshotRequest, LinkPackageRequest, GetProvidedCommandsRequest>
      value;
  friend bool operator==(const RequestPayload&, const RequestPayload&) = default;
};
VELKOR_UNION(RequestPayload, codec::externally_tagged, "AuthenticateRequest", "OpenSessionRequest", "CreateVmRequest",
             "DisposeVmRequest", "BootstrapRootFilesystemRequest", "ConfigureVmRequest", "RegisterHostCallbacksRequest",
             "CreateLayerRequest", "SealLayerRequest", "ImportSnapshotRequest", "ExportSnapshotRequest",
             "CreateOverlayRequest", "GuestFilesystemCallRequest", "SnapshotRootFilesystemRequest", "ExecuteRequest",
             "WriteStdinRequest", "CloseStdinRequest", "KillProcessRequest", "GetProcessSnapshotRequest",
             "FindListenerRequest", "FindBoundUdpRequest", "GetSignalStateRequest", "GetZombieTimerCountRequest",
             "HostFilesystemCallRequest", "PersistenceLoadRequest", "PersistenceFlushRequest", "VmFetchRequest",
             "ExtEnvelope", "GuestKernelCallRequest", "ResizePtyRequest", "GetResourceSnapshotRequest",
             "LinkPackageRequest", "GetProvidedCommandsRequest")

}  // namespace velkor::sidecar
