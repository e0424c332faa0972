/*
 * Serves agents' file reads, writes and directory listings, one coroutine per method. Each takes
 * its parameters first, so a malformed one ends the call before the VM's files are touched, then
 * awaits a single `GuestFs` operation and turns its failure into an `AcpDispatchError`. A text
 * read may be narrowed by `select_text_lines`, which works on the text alone. No state is kept
 * between calls.
 */
#include "client/acp_host/files.h"

#include "client/guest_fs.h"
#include "support/base64.h"
#include "support/utf8.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace velkor::client {

namespace json = boost::json;
using runtime::Task;

namespace {

// Truncated towards zero, at least 1, saturating at the signed 64-bit maximum.
std::uint64_t first_line(double line) {
  if (!(line >= 1)) return 1;  // NaN too
  if (line >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::uint64_t>(line);
}

// Truncated towards zero, clamped to 0 and the unsigned 64-bit maximum.
std::uint64_t line_count(double limit) {
  // The negated test sends NaN to 0 along with negative limits; a limit of 0.5 passes it and is
  // truncated to 0 by the cast.
  if (!(limit > 0)) return 0;
  if (limit >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit);
}

json::value content(std::string_view text) {
  json::object out;
  out.emplace("content", text);
  return out;
}

std::string_view entry_type(const VirtualDirEntry& entry) {
  // Tested first, so an entry flagged both as a link and as a directory is reported as a link.
  if (entry.is_symbolic_link) return "symlink";
  return entry.is_directory ? "directory" : "file";
}

}  // namespace

std::string select_text_lines(std::string_view text, std::optional<double> line, std::optional<double> limit) {
  const std::uint64_t first = line ? first_line(*line) : 1;
  const std::uint64_t count = limit ? line_count(*limit) : std::numeric_limits<std::uint64_t>::max();
  // Past the line feeds that end the lines before `first`: each counts, so the walk ends at the
  // text's last line feed however large `first` is.
  std::size_t start = 0;
  for (std::uint64_t before = first - 1; before > 0; --before) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) return {};
    start = feed + 1;
  }
  // Must precede the loop below: `taken` starts at 1 and would never equal 0, so the rest of the
  // text would be returned.
  if (count == 0) return {};
  std::size_t end = text.size();
  std::size_t from = start;
  for (std::uint64_t taken = 1;; ++taken) {
    const std::size_t feed = text.find('\n', from);
    // `end` still holds the text's size here, so a limit beyond the last line takes what is left.
    if (feed == std::string_view::npos) break;
    if (taken == count) {
      end = feed;
      break;
    }
    from = feed + 1;
  }
  return std::string(text.substr(start, end - start));
}

Task<AcpResult<json::value>> handle_acp_read_file(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "fs/read";
  const std::string path = CO_TRY(require_acp_string(params, "path", kMethod));
  const std::optional<double> line = CO_TRY(optional_acp_number(params, "line", kMethod));
  const std::optional<double> limit = CO_TRY(optional_acp_number(params, "limit", kMethod));
  const std::optional<std::string> encoding = CO_TRY(optional_acp_string(params, "encoding", kMethod));
  auto bytes = co_await GuestFs(vm).read_file(path);
  if (!bytes) co_return std::unexpected(AcpDispatchError::from(bytes.error()));
  // Compared exactly: any other encoding name falls through to the text answer. A mistyped line or
  // limit has already failed above, even though base64 ignores both.
  if (encoding == "base64") co_return content(base64::encode(bytes->span()));
  // Valid text goes into the answer in one copy.
  if (!line && !limit && utf8::is_valid(bytes->span())) co_return content(bytes->view());
  std::string text = utf8::lossy(bytes->span());
  if (!line && !limit) co_return content(text);
  co_return content(select_text_lines(text, line, limit));
}

Task<AcpResult<json::value>> handle_acp_write_file(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "fs/write";
  std::string path = CO_TRY(require_acp_string(params, "path", kMethod));
  std::string text = CO_TRY(require_acp_string(params, "content", kMethod));
  const std::optional<std::string> encoding = CO_TRY(optional_acp_string(params, "encoding", kMethod));
  std::optional<FileContent> file;
  if (encoding == "base64") {
    auto decoded = base64::decode(text);
    if (!decoded)
      co_return std::unexpected(AcpDispatchError::invalid_params(
          fmt::format("{} content is not valid base64: {}", kMethod, decoded.error().text())));
    file.emplace(SharedBytes(std::move(*decoded)));
  } else {
    file.emplace(std::move(text));
  }
  params = json::object();  // the content is in `file` now; no second copy waits with the write
  if (auto written = co_await GuestFs(vm).write_file(std::move(path), std::move(*file)); !written)
    co_return std::unexpected(AcpDispatchError::from(written.error()));
  co_return json::value(nullptr);
}

Task<AcpResult<json::value>> handle_acp_read_dir(Velkor vm, json::object params) {
  constexpr std::string_view kMethod = "fs/readDir";
  const std::string path = CO_TRY(require_acp_string(params, "path", kMethod));
  auto listed = co_await GuestFs(vm).acp_read_dir_with_types(path);
  if (!listed) co_return std::unexpected(AcpDispatchError::from(listed.error()));
  json::array entries;
  entries.reserve(listed->size());
  for (const VirtualDirEntry& entry : *listed)
    entries.push_back(
        json::object{{"name", entry.name}, {"path", join_child(path, entry.name)}, {"type", entry_type(entry)}});
  // Each path was joined from the parent as the agent wrote it, so the agent can pass it back to
  // another file method.
  co_return json::object{{"entries", std::move(entries)}};
}

}  // namespace velkor::client
