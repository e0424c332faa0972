/*
 * Makes file calls across the JS bridge, where arguments and results travel as JSON text. The
 * general route builds and parses value trees, while BridgeFs works on the text itself for
 * whole-file reads and writes, so that base64 content is neither escaped nor copied out of its
 * quotes. When content does not qualify, it falls back to escaping or parsing.
 */
#include "devkit/sidecar/fs_calls.h"

#include "codec/json.h"
#include "support/base64.h"
#include "support/fs_path.h"

#include <boost/json/string.hpp>
#include <fmt/format.h>

#include <charconv>

namespace velkor::devkit {

namespace bj = boost::json;

namespace {

// A result's text read as JSON.
Result<bj::value> parse_result(std::string_view operation, std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(fmt::format("EIO invalid JS-bridge result of {}: {}", operation, value.error().text()));
  return std::move(*value);
}

// Whether `text` is a JSON string whose content is canonical base64, which reads as itself: it can be
// taken from between the quotes as it lies.
bool is_quoted_base64(std::string_view text) {
  // The length test comes first: a lone quote is both front and back, and its size less 2 would
  // wrap around.
  return text.size() >= 2 && text.front() == '"' && text.back() == '"' &&
         base64::decoded_len(text.substr(1, text.size() - 2)).has_value();
}

// `{"path":<path>}`, as the writer of a value tree would write it.
std::string path_args_text(const std::string& path) {
  std::string out = R"({"path":)";
  json::detail::write_string(out, path);
  out.push_back('}');
  return out;
}

}  // namespace

Result<std::string> normalize_path(std::string_view path) { return fs_path::normalize(path); }

Error unexpected_result(std::string_view operation, const std::optional<bj::value>& result) {
  return Error(fmt::format("EIO unexpected {} result: {}", operation, result ? json::write(*result) : "none"));
}

Result<FileText> FsCalls::read_file_text(const std::string& path) {
  std::optional<bj::value> result = TRY(call("readFile", bj::object{{"path", bj::string(path)}}));
  if (!result || !result->is_string()) return fail(unexpected_result("readFile", result));
  return FileText::whole(std::string(result->get_string()));
}

FsOutcome FsCalls::write_file_text(const std::string& path, std::string_view content, std::optional<std::uint32_t> mode) {
  bj::object args{{"path", bj::string(path)}, {"content", bj::string(content)}};
  // Without a mode the key is left out, not sent as null.
  if (mode) args.emplace("mode", *mode);
  return call("writeFile", args);
}

Result<std::optional<std::string>> JsBridgeCaller::call_pieces(const sidecar::VmOwnership& scope, std::string_view mount_id,
                                                               std::string_view operation,
                                                               std::span<const std::string_view> args) {
  // The pieces are parts of one JSON text, cut anywhere, so they mean something only when joined
  // in order.
  std::string joined;
  for (std::string_view piece : args) joined.append(piece);
  return call_text(scope, mount_id, operation, std::move(joined));
}

FsOutcome JsBridgeCaller::call(const sidecar::VmOwnership& scope, std::string_view mount_id, std::string_view operation,
                               const bj::object& args) {
  const std::optional<std::string> text = TRY(call_text(scope, mount_id, operation, json::write(args)));
  // No text is a success without a value, kept apart from a failure, which TRY has already
  // returned.
  if (!text) return std::optional<bj::value>();
  return std::optional<bj::value>(TRY(parse_result(operation, *text)));
}

Result<FileText> BridgeFs::read_file_text(const std::string& path) {
  if (caller_ == nullptr) return fail("ENOSYS JS-bridge calls are not made here: readFile");
  std::optional<std::string> text = TRY(caller_->call_text(scope_, mount_id_, "readFile", path_args_text(path)));
  if (!text) return fail(unexpected_result("readFile", std::nullopt));
  if (is_quoted_base64(*text)) {
    // Taken before the move, after which the text's size could not be relied on. For `"QUJD"` the
    // text has 6 bytes, and the content is the 4 that start at offset 1.
    const std::size_t size = text->size() - 2;
    return FileText{std::move(*text), 1, size};
  }
  bj::value value = TRY(parse_result("readFile", *text));
  if (!value.is_string()) return fail(unexpected_result("readFile", value));
  return FileText::whole(std::string(value.get_string()));
}

// The keys in the writer's order (sorted); canonical base64 needs no escaping and goes in as it is,
// a piece of the arguments taken where it lies.
FsOutcome BridgeFs::write_file_text(const std::string& path, std::string_view content, std::optional<std::uint32_t> mode) {
  if (caller_ == nullptr) return fail("ENOSYS JS-bridge calls are not made here: writeFile");
  const bool plain = base64::decoded_len(content).has_value();
  std::string escaped;
  if (!plain) json::detail::write_string(escaped, content);
  std::string rest;  // what follows the content
  // write_string puts its own quotes around escaped content. Plain content gets its opening quote
  // from the first piece and its closing one here.
  if (plain) rest.push_back('"');
  if (mode) {
    // The largest 32-bit mode has 10 digits, so to_chars cannot run out of room and its error
    // needs no check.
    char digits[16];
    rest.append(R"(,"mode":)");
    rest.append(digits, std::to_chars(digits, digits + sizeof digits, *mode).ptr);
  }
  rest.append(R"(,"path":)");
  json::detail::write_string(rest, path);
  rest.push_back('}');
  // With content QUJD, mode 420 and path /a the pieces join to
  // `{"content":"QUJD","mode":420,"path":"/a"}`. They are views into `content`, `escaped` and
  // `rest`, so these must stay unchanged until the call returns.
  const std::string_view pieces[] = {plain ? R"({"content":")" : R"({"content":)", plain ? content : escaped, rest};
  const std::optional<std::string> text = TRY(caller_->call_pieces(scope_, mount_id_, "writeFile", pieces));
  if (!text) return std::optional<bj::value>();
  return std::optional<bj::value>(TRY(parse_result("writeFile", *text)));
}

}  // namespace velkor::devkit
