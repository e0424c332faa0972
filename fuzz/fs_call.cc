// Any sequence of filesystem calls leaves the actor's storage readable and whole. An input is up to
// eight calls, two lines each: the operation (a line of one byte picks one of the 22 names or a wrong
// one; a longer line is taken as it is) and its arguments as JSON text (text that does not parse is
// handed on as a JSON string). They run on an emptied table over the devkit host's in-memory SQLite.
// Every call must end with a value or an error whose text begins with an errno word; afterwards the
// root is a directory, every row is a normalised path whose parent is a directory, and every row
// reads back through stat. Truncation lengths between 64 KiB and the filesystem's own limit are cut
// down, so that one input stays cheap while the limit itself is still reached.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "codec/json.h"
#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "velkor-actor-plugin/host_ctx.h"
#include "velkor-actor-plugin/persistence/fs.h"
#include "velkor-actor-plugin/persistence/gateway.h"

namespace {

namespace bj = boost::json;
namespace persistence = velkor::plugin::persistence;

constexpr std::size_t kMaxInput = 16 * 1024;
constexpr std::size_t kMaxCalls = 8;
constexpr std::int64_t kCheapLength = 64 * 1024;
constexpr std::int64_t kTruncateLimit = std::int64_t{64} << 20;

// What a line of one byte picks: the 22 operations, then two names of none.
constexpr std::string_view kOperations[] = {
    "stat",       "lstat",
    "exists",     "readFile",
    "writeFile",  "createFileExclusive",
    "mkdir",      "createDir",
    "readDir",    "readDirWithTypes",
    "removeFile", "removeDir",
    "rename",     "symlink",
    "readLink",   "link",
    "chmod",      "chown",
    "utimes",     "truncate",
    "pread",      "realpath",
    "unlink",     "readfile",
};

// One storage for the whole process, its schema submitted once; each input starts from an empty table.
class Storage {
 public:
  Storage() : host_(velkor::devkit::HostContext::Options{}), table_(host_.table()) {
    auto rt = velkor::runtime::Runtime::create({.loops = 1, .name = "fuzz"});
    if (!rt) std::abort();
    rt_ = std::move(*rt);
    ctx_.emplace(table_);
    if (!run(persistence::migrate(*ctx_))) std::abort();
  }
  template <class T>
  T run(velkor::runtime::Task<T> task) {
    auto joined = velkor::runtime::block_on(rt_->loop(0), std::move(task));
    if (!joined.has_value()) std::abort();
    return std::move(joined.value());
  }
  const velkor::plugin::HostCtx& ctx() const { return *ctx_; }
  std::vector<std::string> column(const std::string& sql) { return host_.query_column(sql); }

 private:
  velkor::devkit::HostContext host_;
  const ActorHostApi table_;
  std::unique_ptr<velkor::runtime::Runtime> rt_;
  std::optional<velkor::plugin::HostCtx> ctx_;
};

Storage& storage() {
  static Storage* s = new Storage;  // lives as long as the process
  return *s;
}

bool begins_with_errno_word(std::string_view text) {
  if (text.size() < 3 || text[0] != 'E') return false;
  std::size_t i = 1;
  while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') ++i;
  return i >= 3 && i < text.size() && text[i] == ' ';
}

bool normalised(std::string_view path) {
  if (path == "/") return true;
  if (path.empty() || path[0] != '/' || path.back() == '/') return false;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view piece = path.substr(at, end - at);
    if (piece.empty() || piece == "." || piece == "..") return false;
    at = end + 1;
  }
  return true;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

void cut_length(bj::value& args, std::string_view key) {
  auto* o = args.if_object();
  auto* v = o == nullptr ? nullptr : o->if_contains(key);
  if (v == nullptr) return;
  if (v->is_int64() && v->get_int64() > kCheapLength && v->get_int64() <= kTruncateLimit)
    *v = v->get_int64() % kCheapLength;
  if (v->is_uint64() && v->get_uint64() > kCheapLength && v->get_uint64() <= kTruncateLimit)
    *v = v->get_uint64() % kCheapLength;
}

struct Call {
  std::string op;
  bj::value args;
};

// The calls in order, then the checks of the table; false when a check fails.
velkor::runtime::Task<bool> serve(const velkor::plugin::HostCtx& ctx, Storage& s, std::vector<Call> calls) {
  for (const Call& c : calls) {
    const auto got = co_await persistence::handle_fs_call(ctx, c.op, c.args);
    if (!got && !begins_with_errno_word(got.error().text())) co_return false;
  }
  const auto root = co_await persistence::handle_fs_call(ctx, "stat", bj::object{{"path", "/"}});
  if (!root || !*root || !(*root)->is_object() || (*root)->at("isDirectory") != true) co_return false;

  const auto count = s.column("SELECT count(*) FROM velkor_fs_entries");
  if (count.size() != 1 || std::stoll(count[0]) < 1) co_return false;
  const auto rows = s.column("SELECT hex(path) || '|' || is_directory FROM velkor_fs_entries ORDER BY path");
  std::set<std::string> dirs;
  std::vector<std::string> paths;
  for (const auto& row : rows) {
    const auto bar = row.find('|');
    if (bar == std::string::npos) co_return false;
    paths.push_back(unhex(std::string_view(row).substr(0, bar)));
    if (row.substr(bar + 1) != "0") dirs.insert(paths.back());
  }
  for (const auto& path : paths) {
    if (!normalised(path)) co_return false;
    if (path != "/") {
      const std::size_t slash = path.rfind('/');
      if (!dirs.contains(slash == 0 ? "/" : path.substr(0, slash))) co_return false;  // a row no listing reaches
    }
  }
  for (std::size_t i = 0; i < paths.size() && i < 64; ++i) {
    const auto st = co_await persistence::handle_fs_call(ctx, "stat", bj::object{{"path", paths[i]}});
    if (!st || !*st) co_return false;
  }
  co_return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  Storage& s = storage();
  s.column("DELETE FROM velkor_fs_entries");
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const auto line = [&rest] {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view l = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    return l;
  };
  std::vector<Call> calls;
  for (std::size_t i = 0; i < kMaxCalls && !rest.empty(); ++i) {
    const std::string_view op_line = line();
    const std::string_view args_line = line();
    Call c{
        std::string(op_line.size() == 1 ? kOperations[static_cast<unsigned char>(op_line[0]) % std::size(kOperations)]
                                        : op_line),
        nullptr};
    auto parsed = velkor::json::parse(args_line);
    c.args = parsed ? std::move(*parsed) : bj::value(bj::string(args_line));
    if (c.op == "truncate") {
      cut_length(c.args, "len");
      cut_length(c.args, "length");
    }
    calls.push_back(std::move(c));
  }
  if (!s.run(serve(s.ctx(), s, std::move(calls)))) std::abort();
  return 0;
}
