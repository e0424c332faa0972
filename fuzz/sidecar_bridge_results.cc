// One guest filesystem request served by the devkit sidecar over a JS-bridge root whose results are
// the input's. The first byte picks the operation, the second its flags (recursive, read-only root, a
// maximum depth of its upper bits); the lines that follow are the path, the second path or content,
// then one result per call in the order the calls are made: "!" and a text for a failure, an empty
// line for no value, otherwise a JSON text (or, when it does not parse, that line as a JSON string).
// A call beyond the lines fails with ENOENT.
//
// Whatever the results, the answer is the request's result (same operation, same path) or a refusal
// whose code is the errno word its message begins with; a change on a read-only root is refused
// before any call; a recursive listing gives paths below the listed one, parents before their
// children, never deeper than its maximum; a listing's names are single segments.
#include "devkit/sidecar/guest_fs.h"

#include "codec/json.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;
using velkor::devkit::FsOutcome;

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxCalls = 4096;

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}

class Scripted final : public velkor::devkit::FsCalls {
 public:
  explicit Scripted(std::vector<std::string_view> lines) : lines_(std::move(lines)) {}
  FsOutcome call(std::string_view, const bj::object& args) override {
    check(args.contains("path") || (args.contains("oldPath") && args.contains("newPath")));
    ++calls;
    check(calls <= kMaxCalls);  // no request makes calls without end
    if (next_ >= lines_.size()) return velkor::fail("ENOENT no such file or directory");
    const std::string_view line = lines_[next_++];
    if (line.starts_with('!')) return velkor::fail(std::string(line.substr(1)));
    if (line.empty()) return std::optional<bj::value>();
    auto parsed = velkor::json::parse(line);
    if (!parsed) return std::optional<bj::value>(bj::string(line));
    return std::optional<bj::value>(std::move(*parsed));
  }
  std::size_t calls = 0;

 private:
  std::vector<std::string_view> lines_;
  std::size_t next_ = 0;
};

bool changes(GuestFilesystemOperation op) {
  using Op = GuestFilesystemOperation;
  return op == Op::WriteFile || op == Op::CreateDir || op == Op::Mkdir || op == Op::Move || op == Op::Remove;
}

std::size_t depth_below(std::string_view base, std::string_view path) {
  const std::string_view rest = base == "/" ? path.substr(1) : path.substr(base.size() + 1);
  return static_cast<std::size_t>(std::ranges::count(rest, '/'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  constexpr int kOperations = static_cast<int>(GuestFilesystemOperation::Pwrite) + 1;
  GuestFilesystemCallRequest request;
  request.operation = static_cast<GuestFilesystemOperation>(data[0] % kOperations);
  const std::uint8_t flags = data[1];
  request.recursive = (flags & 1) != 0;
  const bool read_only = (flags & 2) != 0;
  if ((flags & 4) != 0) request.max_depth = flags >> 3;

  std::vector<std::string_view> lines;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  request.path = lines.empty() ? "/" : std::string(lines[0]);
  if (lines.size() > 1) {
    request.destination_path = std::string(lines[1]);
    request.content = std::string(lines[1]);
  }
  auto fs = std::make_shared<Scripted>(
      lines.size() > 2 ? std::vector<std::string_view>(lines.begin() + 2, lines.end()) : std::vector<std::string_view>{});
  const velkor::devkit::MountTable mounts{{"/", read_only, fs}};

  const ResponsePayload answer = velkor::devkit::serve_guest_fs(request, mounts);
  const auto* refused = std::get_if<RejectedResponse>(&answer.value);
  if (read_only && changes(request.operation)) check(refused != nullptr && fs->calls == 0);
  if (refused != nullptr) {
    check(refused->code == velkor::devkit::errno_word(refused->message));
    return 0;
  }
  const auto* result = std::get_if<GuestFilesystemResultResponse>(&answer.value);
  check(result != nullptr && result->operation == request.operation && result->path == request.path);
  if (result->entries) {
    const auto base = velkor::devkit::normalize_path(request.path);
    check(base.has_value());
    std::set<std::string> seen{*base};
    for (const GuestDirEntry& e : *result->entries) {
      check(!e.name.empty() && e.name != "." && e.name != ".." && e.name.find('/') == std::string::npos);
      check(e.path.size() > base->size() && e.path.starts_with(*base) && e.path.ends_with("/" + e.name));
      if (request.operation == GuestFilesystemOperation::ReadDirRecursive) {
        const std::string parent = e.path.substr(0, e.path.size() - e.name.size() - 1);
        check(seen.contains(parent.empty() ? "/" : parent));  // its parent came first
        if (request.max_depth) check(depth_below(*base, e.path) <= *request.max_depth);
        seen.insert(e.path);
      }
    }
  }
  return 0;
}
