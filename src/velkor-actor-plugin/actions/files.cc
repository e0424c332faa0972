#include "velkor-actor-plugin/actions/files.h"

#include "support/log.h"

namespace velkor::actions::files {

using runtime::Task;

namespace {
constexpr const char* kTarget = "velkor_actor_plugin::actions";
}

Task<Result<base64::Text>> read_file(ActionContext cx, std::string path) {
  auto content = co_await client::GuestFs(cx.vm).read_file_base64(path);
  if (!content) VLOG_ERROR(kTarget, "read_file failed", {"error", content.error().debug()}, {"path", path});
  co_return content;
}

Task<Result<void>> write_file(ActionContext cx, std::string path, WriteFileContent content) {
  auto written = co_await client::GuestFs(cx.vm).write_file(path, client::FileContent(std::move(content.bytes)));
  if (!written) VLOG_ERROR(kTarget, "write_file failed", {"error", written.error().debug()}, {"path", path});
  co_return written;
}

Task<Result<client::VirtualStat>> stat(ActionContext cx, std::string path) { return client::GuestFs(cx.vm).stat(std::move(path)); }

Task<Result<void>> mkdir(ActionContext cx, std::string path) { return client::GuestFs(cx.vm).mkdir(std::move(path), true); }

Task<Result<std::vector<std::string>>> readdir(ActionContext cx, std::string path) {
  return client::GuestFs(cx.vm).readdir(std::move(path));
}

bool is_not_a_listable_dir(const Error& error) {
  for (const std::string& message : error.chain())
    if (message.find("ENOENT") != std::string::npos || message.find("ENOTDIR") != std::string::npos) return true;
  return false;
}

Task<Result<std::optional<std::vector<ReaddirEntryDto>>>> readdir_entries(ActionContext cx, std::string path) {
  auto listed = co_await client::GuestFs(cx.vm).acp_read_dir_with_types(std::move(path));
  if (!listed) {
    if (is_not_a_listable_dir(listed.error())) co_return std::nullopt;
    co_return fail(std::move(listed.error()));
  }
  std::vector<ReaddirEntryDto> out;
  out.reserve(listed->size());
  for (auto& entry : *listed) out.push_back({std::move(entry.name), entry.is_directory, entry.is_symbolic_link});
  co_return out;
}

Task<Result<std::vector<client::DirEntry>>> readdir_recursive(ActionContext cx, std::string path) {
  return client::GuestFs(cx.vm).readdir_recursive(std::move(path), {});
}

Task<Result<bool>> exists(ActionContext cx, std::string path) { return client::GuestFs(cx.vm).exists(std::move(path)); }

Task<Result<void>> move(ActionContext cx, std::string from, std::string to) {
  return client::GuestFs(cx.vm).move_path(std::move(from), std::move(to));
}

Task<Result<void>> delete_file(ActionContext cx, std::string path, std::optional<DeleteFileOptions> options) {
  return client::GuestFs(cx.vm).remove_path(std::move(path), options && options->recursive);
}

Task<Result<std::vector<BatchReadResultDto>>> read_files(ActionContext cx, std::vector<std::string> paths) {
  auto results = co_await client::GuestFs(cx.vm).read_files(std::move(paths));
  std::vector<BatchReadResultDto> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back({std::move(r.path), std::move(r.content), std::move(r.error)});
  co_return out;
}

Task<Result<std::vector<BatchWriteResultDto>>> write_files(ActionContext cx, std::vector<WriteFilesEntryArg> entries) {
  std::vector<client::BatchWriteEntry> batch;
  batch.reserve(entries.size());
  for (auto& e : entries) batch.push_back({std::move(e.path), client::FileContent(std::move(e.content.bytes))});
  entries.clear();
  auto results = co_await client::GuestFs(cx.vm).write_files(std::move(batch));
  std::vector<BatchWriteResultDto> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back({std::move(r.path), r.success, std::move(r.error)});
  co_return out;
}

}  // namespace velkor::actions::files
