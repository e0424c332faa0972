// Every action a client of the actor can call: one row each, matched by its exact name.
//
// A row gives the argument list (the elements of one CBOR array, in order), the shorter form for the
// six actions that have one, and when the reply comes. Records are maps keyed by their field names or
// arrays of their fields (arg_records.h); `std::optional` arguments may be null. `Unread` actions take
// no arguments and never look at the bytes. The replies (see each handler): records in the
// JSON-compatible CBOR form, null for actions without a result; `spawn` answers {"pid"}, `openShell`
// {"shellId"}, `scheduleCron` {"id"}, `createSession` the session id as a bare text, `waitShell` and
// `waitProcess` the exit code as a bare integer.
//
// A row is built once it names its handler (`.handled_by(...)`); until then it is answered like an
// unknown name.
#pragma once

#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/arg_records.h"
#include "velkor-actor-plugin/actions/cron.h"
#include "velkor-actor-plugin/actions/files.h"
#include "velkor-actor-plugin/actions/processes.h"
#include "velkor-actor-plugin/actions/sessions.h"
#include "velkor-actor-plugin/actions/shells.h"
#include "velkor-actor-plugin/actions/software.h"
#include "velkor-actor-plugin/actions/preview.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velkor::actions {

namespace table {
using Text = std::string;
using Texts = std::vector<std::string>;
using Pid = std::uint32_t;
using Port = std::uint16_t;
using Content = WriteFileContent;
template <class T>
using Opt = std::optional<T>;
constexpr ReplyTiming at_once = ReplyTiming::AtOnce;
constexpr ReplyTiming awaited = ReplyTiming::Awaited;
constexpr ReplyTiming deferred = ReplyTiming::Deferred;
}  // namespace table

inline constexpr auto kActions = [] {
  using namespace table;
  return std::make_tuple(
      action<Args<Text>>("stat", awaited).handled_by(&files::stat),
      action<Args<Text, Text>>("move", awaited).handled_by(&files::move),
      action<Args<Text, Opt<ExecActionOptions>>, Args<Text>>("exec", awaited).handled_by(&process::exec),
      action<Args<Text>>("mkdir", awaited).handled_by(&files::mkdir),
      action<Args<Text, Texts, Opt<SpawnActionOptions>>, Args<Text, Texts>>("spawn", at_once).handled_by(&process::spawn),
      action<Args<Text>>("exists", awaited).handled_by(&files::exists),
      action<Args<Text>>("readdir", awaited).handled_by(&files::readdir),
      action<Args<Port, Text, Opt<FetchOptions>>, Args<Port, Text>>("vmFetch", awaited).handled_by(&fetching::vm_fetch),
      action<Args<Text>>("readFile", awaited).handled_by(&files::read_file),
      action<Args<Text, Content>>("writeFile", awaited).handled_by(&files::write_file),
      action<Args<Texts>>("readFiles", awaited).handled_by(&files::read_files),
      action<Args<Opt<OpenShellActionOptions>>, Args<>>("openShell", at_once).handled_by(&shell::open_shell),
      action<Args<Text>>("waitShell", deferred).handled_by(&shell::wait_shell),
      action<Args<Text, Opt<DeleteFileOptions>>, Args<Text>>("deleteFile", awaited).handled_by(&files::delete_file),
      action<Args<std::vector<WriteFilesEntryArg>>>("writeFiles", awaited).handled_by(&files::write_files),
      action<Args<Pid>>("getProcess", at_once).handled_by(&process::get_process),
      action<Args<Text, Text>>("sendPrompt", awaited).handled_by(&sessions::send_prompt),
      action<Args<Text, Content>>("writeShell", awaited).handled_by(&shell::write_shell),
      action<Args<Text>>("closeShell", at_once).handled_by(&shell::close_shell),
      action<Unread>("listMounts", at_once).handled_by(&software::list_mounts),
      action<Args<Pid>>("waitProcess", deferred).handled_by(&process::wait_process),
      action<Args<Pid>>("killProcess", at_once).handled_by(&process::kill_process),
      action<Args<Pid>>("stopProcess", at_once).handled_by(&process::stop_process),
      action<Unread>("processTree", awaited).handled_by(&process::process_tree),
      action<Args<Text, std::uint16_t, std::uint16_t>>("resizeShell", at_once).handled_by(&shell::resize_shell),
      action<Unread>("allProcesses", awaited).handled_by(&process::all_processes),
      action<Args<CronJobOptionsDto>>("scheduleCron", at_once).handled_by(&cron::schedule_cron),
      action<Unread>("listCronJobs", at_once).handled_by(&cron::list_cron_jobs),
      action<Args<Text>>("closeSession", awaited).handled_by(&sessions::close_session),
      action<Unread>("listSoftware", awaited).handled_by(&software::list_software),
      action<Unread>("listProcesses", at_once).handled_by(&process::list_processes),
      action<Args<Text>>("cancelCronJob", at_once).handled_by(&cron::cancel_cron_job),
      action<Args<Text, Opt<CreateSessionOptionsDto>>, Args<Text>>("createSession", awaited)
          .handled_by(&sessions::create_session),
      action<Args<Text>>("readdirEntries", awaited).handled_by(&files::readdir_entries),
      action<Args<Text>>("readdirRecursive", awaited).handled_by(&files::readdir_recursive),
      action<Args<Text>>("getSessionEvents", awaited).handled_by(&sessions::get_session_events),
      action<Args<Pid, Content>>("writeProcessStdin", at_once).handled_by(&process::write_process_stdin),
      action<Args<Pid>>("closeProcessStdin", at_once).handled_by(&process::close_process_stdin),
      action<Args<Text, Text, Text>>("respondPermission", awaited).handled_by(&sessions::respond_permission),
      action<Unread>("listPersistedSessions", awaited).handled_by(&sessions::list_persisted_sessions),
      action<Args<Port, std::uint64_t>>("createSignedPreviewUrl", awaited).handled_by(&fetching::create_signed_preview_url),
      action<Args<Text>>("expireSignedPreviewUrl", awaited).handled_by(&fetching::expire_signed_preview_url));
}();

}  // namespace velkor::actions
