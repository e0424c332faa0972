// The sidecar's answers to our requests: `ResponsePayload` and the records only responses carry.
//
// Indices 0 to 23 answer the requests of the same index, 28 to 34 the requests 26 to 32, and 27
// (`RejectedResponse`) is the failure answer to any request. Which requests 24 to 26 answer is not
// fixed; we send neither persistence request. Declaration order is the wire format.
#pragma once

#include "codec/record.h"
#include "sidecar-protocol/envelope.h"
#include "sidecar-protocol/events.h"
#include "sidecar-protocol/requests.h"
#include "support/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velkor::sidecar {

// --- enumerations ----------------------------------------------------------------------------

enum class ProcessSnapshotStatus { Running, Exited, Stopped };
VELKOR_ENUM(ProcessSnapshotStatus, codec::keep_case, Running, Exited, Stopped)

enum class SignalDispositionAction { Default, Ignore, User };
VELKOR_ENUM(SignalDispositionAction, codec::keep_case, Default, Ignore, User)

// --- sub-records -----------------------------------------------------------------------------

struct GuestFilesystemStat {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t blocks = 0;
  std::uint64_t dev = 0;
  std::uint64_t rdev = 0;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint64_t atime_ms = 0;
  std::uint64_t mtime_ms = 0;
  std::uint64_t ctime_ms = 0;
  std::uint64_t birthtime_ms = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  friend bool operator==(const GuestFilesystemStat&, const GuestFilesystemStat&) = default;
};
VELKOR_RECORD(GuestFilesystemStat, (mode, size, blocks, dev, rdev, is_directory, is_symbolic_link, atime_ms, mtime_ms,
                                    ctime_ms, birthtime_ms, ino, nlink, uid, gid))

struct GuestDirEntry {
  std::string name;
  std::string path;
  bool is_directory = false;
  bool is_symbolic_link = false;
  std::uint64_t size = 0;
  friend bool operator==(const GuestDirEntry&, const GuestDirEntry&) = default;
};
VELKOR_RECORD(GuestDirEntry, (name, path, is_directory, is_symbolic_link, size))

struct SocketStateEntry {
  std::string process_id;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> path;
  friend bool operator==(const SocketStateEntry&, const SocketStateEntry&) = default;
};
VELKOR_RECORD(SocketStateEntry, (process_id, host, port, path))

struct ProcessSnapshotEntry {
  std::string process_id;
  std::uint32_t pid = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pgid = 0;
  std::uint32_t sid = 0;
  std::string driver;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  ProcessSnapshotStatus status = ProcessSnapshotStatus::Running;
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const ProcessSnapshotEntry&, const ProcessSnapshotEntry&) = default;
};
VELKOR_RECORD(ProcessSnapshotEntry, (process_id, pid, ppid, pgid, sid, driver, command, args, cwd, status, exit_code))

struct SignalHandlerRegistration {
  SignalDispositionAction action = SignalDispositionAction::Default;
  std::vector<std::uint32_t> mask;
  std::uint32_t flags = 0;
  friend bool operator==(const SignalHandlerRegistration&, const SignalHandlerRegistration&) = default;
};
VELKOR_RECORD(SignalHandlerRegistration, (action, mask, flags))

struct QueueSnapshotEntry {
  std::string name;
  std::string category;
  std::uint64_t depth = 0;
  std::uint64_t high_water = 0;
  std::uint64_t capacity = 0;
  std::uint64_t fill_percent = 0;
  friend bool operator==(const QueueSnapshotEntry&, const QueueSnapshotEntry&) = default;
};
VELKOR_RECORD(QueueSnapshotEntry, (name, category, depth, high_water, capacity, fill_percent))

struct ProjectedCommand {
  std::string name;
  std::string guest_path;
  friend bool operator==(const ProjectedCommand&, const ProjectedCommand&) = default;
};
VELKOR_RECORD(ProjectedCommand, (name, guest_path))

// An agent that a package projects into the VM.
struct VelkorProjectedAgent {
  std::string id;
  std::string acp_entrypoint;
  std::string adapter_entrypoint;
  friend bool operator==(const VelkorProjectedAgent&, const VelkorProjectedAgent&) = default;
};
VELKOR_RECORD(VelkorProjectedAgent, (id, acp_entrypoint, adapter_entrypoint))

struct PackageCommands {
  std::string package_name;
  std::vector<std::string> commands;
  friend bool operator==(const PackageCommands&, const PackageCommands&) = default;
};
VELKOR_RECORD(PackageCommands, (package_name, commands))

// --- responses -------------------------------------------------------------------------------

// `connection_id` goes into every ownership scope on the connection; `max_frame_bytes` is the frame
// limit of the transport.
struct AuthenticatedResponse {
  std::string sidecar_id;
  std::string connection_id;
  std::uint32_t max_frame_bytes = 0;
  friend bool operator==(const AuthenticatedResponse&, const AuthenticatedResponse&) = default;
};
VELKOR_RECORD(AuthenticatedResponse, (sidecar_id, connection_id, max_frame_bytes))

struct SessionOpenedResponse {
  std::string session_id;
  std::string owner_connection_id;
  friend bool operator==(const SessionOpenedResponse&, const SessionOpenedResponse&) = default;
};
VELKOR_RECORD(SessionOpenedResponse, (session_id, owner_connection_id))

struct VmCreatedResponse {
  std::string vm_id;
  friend bool operator==(const VmCreatedResponse&, const VmCreatedResponse&) = default;
};
VELKOR_RECORD(VmCreatedResponse, (vm_id))

struct VmDisposedResponse {
  std::string vm_id;
  friend bool operator==(const VmDisposedResponse&, const VmDisposedResponse&) = default;
};
VELKOR_RECORD(VmDisposedResponse, (vm_id))

struct RootFilesystemBootstrappedResponse {
  std::uint32_t entry_count = 0;
  friend bool operator==(const RootFilesystemBootstrappedResponse&, const RootFilesystemBootstrappedResponse&) = default;
};
VELKOR_RECORD(RootFilesystemBootstrappedResponse, (entry_count))

struct VmConfiguredResponse {
  std::uint32_t applied_mounts = 0;
  std::uint32_t applied_software = 0;
  std::vector<ProjectedCommand> projected_commands;
  std::vector<VelkorProjectedAgent> agents;
  friend bool operator==(const VmConfiguredResponse&, const VmConfiguredResponse&) = default;
};
VELKOR_RECORD(VmConfiguredResponse, (applied_mounts, applied_software, projected_commands, agents))

struct HostCallbacksRegisteredResponse {
  std::string registration;
  std::uint32_t command_count = 0;
  friend bool operator==(const HostCallbacksRegisteredResponse&, const HostCallbacksRegisteredResponse&) = default;
};
VELKOR_RECORD(HostCallbacksRegisteredResponse, (registration, command_count))

struct LayerCreatedResponse {
  std::string layer_id;
  friend bool operator==(const LayerCreatedResponse&, const LayerCreatedResponse&) = default;
};
VELKOR_RECORD(LayerCreatedResponse, (layer_id))

struct LayerSealedResponse {
  std::string layer_id;
  friend bool operator==(const LayerSealedResponse&, const LayerSealedResponse&) = default;
};
VELKOR_RECORD(LayerSealedResponse, (layer_id))

struct SnapshotImportedResponse {
  std::string layer_id;
  friend bool operator==(const SnapshotImportedResponse&, const SnapshotImportedResponse&) = default;
};
VELKOR_RECORD(SnapshotImportedResponse, (layer_id))

struct SnapshotExportedResponse {
  std::string layer_id;
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const SnapshotExportedResponse&, const SnapshotExportedResponse&) = default;
};
VELKOR_RECORD(SnapshotExportedResponse, (layer_id, entries))

struct OverlayCreatedResponse {
  std::string layer_id;
  friend bool operator==(const OverlayCreatedResponse&, const OverlayCreatedResponse&) = default;
};
VELKOR_RECORD(OverlayCreatedResponse, (layer_id))

// Which field carries the result depends on the operation: file content in `content` with its
// `encoding`, listings in `entries`, metadata in `stat`, existence in `exists`, link targets in `target`.
struct GuestFilesystemResultResponse {
  GuestFilesystemOperation operation = GuestFilesystemOperation::ReadFile;
  std::string path;
  std::optional<std::string> content;
  std::optional<ContentEncoding> encoding;
  std::optional<std::vector<GuestDirEntry>> entries;
  std::optional<GuestFilesystemStat> stat;
  std::optional<bool> exists;
  std::optional<std::string> target;
  friend bool operator==(const GuestFilesystemResultResponse&, const GuestFilesystemResultResponse&) = default;
};
VELKOR_RECORD(GuestFilesystemResultResponse, (operation, path, content, encoding, entries, stat, exists, target))

struct RootFilesystemSnapshotResponse {
  std::vector<RootFilesystemEntry> entries;
  friend bool operator==(const RootFilesystemSnapshotResponse&, const RootFilesystemSnapshotResponse&) = default;
};
VELKOR_RECORD(RootFilesystemSnapshotResponse, (entries))

struct ProcessStartedResponse {
  std::string process_id;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const ProcessStartedResponse&, const ProcessStartedResponse&) = default;
};
VELKOR_RECORD(ProcessStartedResponse, (process_id, pid))

struct StdinWrittenResponse {
  std::string process_id;
  std::uint64_t accepted_bytes = 0;
  friend bool operator==(const StdinWrittenResponse&, const StdinWrittenResponse&) = default;
};
VELKOR_RECORD(StdinWrittenResponse, (process_id, accepted_bytes))

struct StdinClosedResponse {
  std::string process_id;
  friend bool operator==(const StdinClosedResponse&, const StdinClosedResponse&) = default;
};
VELKOR_RECORD(StdinClosedResponse, (process_id))

struct ProcessKilledResponse {
  std::string process_id;
  friend bool operator==(const ProcessKilledResponse&, const ProcessKilledResponse&) = default;
};
VELKOR_RECORD(ProcessKilledResponse, (process_id))

struct ProcessSnapshotResponse {
  std::vector<ProcessSnapshotEntry> processes;
  friend bool operator==(const ProcessSnapshotResponse&, const ProcessSnapshotResponse&) = default;
};
VELKOR_RECORD(ProcessSnapshotResponse, (processes))

struct ListenerSnapshotResponse {
  std::optional<SocketStateEntry> listener;
  friend bool operator==(const ListenerSnapshotResponse&, const ListenerSnapshotResponse&) = default;
};
VELKOR_RECORD(ListenerSnapshotResponse, (listener))

struct BoundUdpSnapshotResponse {
  std::optional<SocketStateEntry> socket;
  friend bool operator==(const BoundUdpSnapshotResponse&, const BoundUdpSnapshotResponse&) = default;
};
VELKOR_RECORD(BoundUdpSnapshotResponse, (socket))

// `handlers` is keyed by signal number.
struct SignalStateResponse {
  std::string process_id;
  std::map<std::uint32_t, SignalHandlerRegistration> handlers;
  friend bool operator==(const SignalStateResponse&, const SignalStateResponse&) = default;
};
VELKOR_RECORD(SignalStateResponse, (process_id, handlers))

struct ZombieTimerCountResponse {
  std::uint64_t count = 0;
  friend bool operator==(const ZombieTimerCountResponse&, const ZombieTimerCountResponse&) = default;
};
VELKOR_RECORD(ZombieTimerCountResponse, (count))

struct FilesystemResultResponse {
  FilesystemOperation operation = FilesystemOperation::Read;
  std::string status;
  std::uint64_t payload_size_bytes = 0;
  friend bool operator==(const FilesystemResultResponse&, const FilesystemResultResponse&) = default;
};
VELKOR_RECORD(FilesystemResultResponse, (operation, status, payload_size_bytes))

struct PermissionDecisionResponse {
  std::string capability;
  PermissionMode decision = PermissionMode::Allow;
  friend bool operator==(const PermissionDecisionResponse&, const PermissionDecisionResponse&) = default;
};
VELKOR_RECORD(PermissionDecisionResponse, (capability, decision))

struct PersistenceStateResponse {
  std::string key;
  bool found = false;
  std::uint64_t payload_size_bytes = 0;
  friend bool operator==(const PersistenceStateResponse&, const PersistenceStateResponse&) = default;
};
VELKOR_RECORD(PersistenceStateResponse, (key, found, payload_size_bytes))

struct PersistenceFlushedResponse {
  std::string key;
  std::uint64_t committed_bytes = 0;
  friend bool operator==(const PersistenceFlushedResponse&, const PersistenceFlushedResponse&) = default;
};
VELKOR_RECORD(PersistenceFlushedResponse, (key, committed_bytes))

// The failure answer to any request.
struct RejectedResponse {
  std::string code;
  std::string message;
  friend bool operator==(const RejectedResponse&, const RejectedResponse&) = default;
};
VELKOR_RECORD(RejectedResponse, (code, message))

struct VmFetchResponse {
  std::string response_json;  // the HTTP answer as JSON text
  friend bool operator==(const VmFetchResponse&, const VmFetchResponse&) = default;
};
VELKOR_RECORD(VmFetchResponse, (response_json))

struct GuestKernelResultResponse {
  Bytes payload;
  friend bool operator==(const GuestKernelResultResponse&, const GuestKernelResultResponse&) = default;
};
VELKOR_RECORD(GuestKernelResultResponse, (payload))

struct PtyResizedResponse {
  std::string process_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const PtyResizedResponse&, const PtyResizedResponse&) = default;
};
VELKOR_RECORD(PtyResizedResponse, (process_id, cols, rows))

struct ResourceSnapshotResponse {
  std::uint64_t running_processes = 0;
  std::uint64_t exited_processes = 0;
  std::uint64_t fd_tables = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t pipes = 0;
  std::uint64_t pipe_buffered_bytes = 0;
  std::uint64_t ptys = 0;
  std::uint64_t pty_buffered_input_bytes = 0;
  std::uint64_t pty_buffered_output_bytes = 0;
  std::uint64_t sockets = 0;
  std::uint64_t socket_listeners = 0;
  std::uint64_t socket_connections = 0;
  std::uint64_t socket_buffered_bytes = 0;
  std::uint64_t socket_datagram_queue_len = 0;
  std::vector<QueueSnapshotEntry> queue_snapshots;
  friend bool operator==(const ResourceSnapshotResponse&, const ResourceSnapshotResponse&) = default;
};
VELKOR_RECORD(ResourceSnapshotResponse,
              (running_processes, exited_processes, fd_tables, open_fds, pipes, pipe_buffered_bytes, ptys,
               pty_buffered_input_bytes, pty_buffered_output_bytes, sockets, socket_listeners, socket_connections,
               socket_buffered_bytes, socket_datagram_queue_len, queue_snapshots))

struct PackageLinkedResponse {
  std::vector<ProjectedCommand> projected_commands;
  std::vector<VelkorProjectedAgent> agents;
  friend bool operator==(const PackageLinkedResponse&, const PackageLinkedResponse&) = default;
};
VELKOR_RECORD(PackageLinkedResponse, (projected_commands, agents))

struct ProvidedCommandsResponse {
  std::vector<PackageCommands> packages;
  friend bool operator==(const ProvidedCommandsResponse&, const ProvidedCommandsResponse&) = default;
};
VELKOR_RECORD(ProvidedCommandsResponse, (packages))

struct ResponsePayload {
  std::variant<AuthenticatedResponse, SessionOpenedResponse, VmCreatedResponse, VmDisposedResponse,
               RootFilesystemBootstrappedResponse, VmConfiguredResponse, HostCallbacksRegisteredResponse,
               LayerCreatedResponse, LayerSealedResponse, SnapshotImportedResponse, SnapshotExportedResponse,
               OverlayCreatedResponse, GuestFilesystemResultResponse, RootFilesystemSnapshotResponse,
               ProcessStartedResponse, StdinWrittenResponse, StdinClosedResponse, ProcessKilledResponse,
               ProcessSnapshotResponse, ListenerSnapshotResponse, BoundUdpSnapshotResponse, SignalStateResponse,
               ZombieTimerCountResponse, FilesystemResultResponse, PermissionDecisionResponse,
               PersistenceStateResponse, PersistenceFlushedResponse, RejectedResponse, VmFetchResponse, ExtEnvelope,
               GuestKernelResultResponse, PtyResizedResponse, ResourceSnapshotResponse, PackageLinkedResponse,
               ProvidedCommandsResponse>
      value;
  friend bool operator==(const ResponsePayload&, const ResponsePayload&) = default;
};
VELKOR_UNION(ResponsePayload, codec::externally_tagged, "AuthenticatedResponse", "SessionOpenedResponse",
             "VmCreatedResponse", "VmDisposedResponse", "RootFilesystemBootstrappedResponse", "VmConfiguredResponse",
             "HostCallbacksRegisteredResponse", "LayerCreatedResponse", "LayerSealedResponse",
             "SnapshotImportedResponse", "SnapshotExportedResponse", "OverlayCreatedResponse",
             "GuestFilesystemResultResponse", "RootFilesystemSnapshotResponse", "ProcessStartedResponse",
             "StdinWrittenResponse", "StdinClosedResponse", "ProcessKilledResponse", "ProcessSnapshotResponse",
             "ListenerSnapshotResponse", "BoundUdpSnapshotResponse", "SignalStateResponse",
             "ZombieTimerCountResponse", "FilesystemResultResponse", "PermissionDecisionResponse",
             "PersistenceStateResponse", "PersistenceFlushedResponse", "RejectedResponse", "VmFetchResponse",
             "ExtEnvelope", "GuestKernelResultResponse", "PtyResizedResponse", "ResourceSnapshotResponse",
             "PackageLinkedResponse", "ProvidedCommandsResponse")

}  // namespace velkor::sidecar
