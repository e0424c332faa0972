// Serves a directory tree to the kernel through libfuse by turning path requests into named JSON
// operations on an `FsCalls`. The callbacks find their shared `State` through the FUSE context; it
// maps kernel file handles to open files and counts the bytes they hold against the options'
// limits. A file opened for writing is kept whole in a buffer and sent back whole at flush or
// release, while one opened for reading keeps a single window of its content. `mount` must finish
// setting up the session before it starts the serving threads, and `unmount` stops and joins them
// before it destroys the session.
#define FUSE_USE_VERSION 31

#include "devkit/sidecar/fuse_tree.h"

#include "devkit/sidecar/guest_fs.h"
#include "support/base64.h"

#include <system_error>
#include <boost/json/string.hpp>
#include <fmt/format.h>
#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace velkor::devkit {

namespace bj = boost::json;

namespace {

// Callbacks run on this many threads at once, so state they share needs a lock or an atomic. A
// request whose call blocks holds its thread until the answer comes.
constexpr int kServingThreads = 4;

// The errno an error's text begins with; EIO for a word this system does not know.
int errno_of(const Error& error) {
  // The word is compared with the C library's own name for each number, so "ENOENT no such file"
  // gives 2. Numbers without a name yield null and are skipped. A second name for the same number,
  // such as EWOULDBLOCK for EAGAIN, is not found and becomes EIO.
  const std::string word = errno_word(error.text());
  for (int e = 1; e < 512; ++e) {
    const char* name = strerrorname_np(e);
    if (name != nullptr && word == name) return e;
  }
  return EIO;
}

bj::object path_args(std::string_view path) { return bj::object{{"path", bj::string(path)}}; }

// A missing key or a value that is not a boolean counts as false.
bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

// A missing or non-numeric value counts as 0, so an incomplete record still gives a usable stat.
// Unsigned values too large for the result are capped at INT64_MAX, and a double loses its
// fraction: 1699.9 becomes 1699.
std::int64_t number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) return static_cast<std::int64_t>(v->get_double());
  return 0;
}

// Division rounds toward zero, so times before 1970 need the correction below, because tv_nsec
// must lie in 0..999999999. For -1 ms the first step gives 0 s and -1000000 ns, which becomes -1 s
// and 999000000 ns.
timespec time_of(std::int64_t ms) {
  timespec t{};
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000;
  if (t.tv_nsec < 0) {
    t.tv_sec -= 1;
    t.tv_nsec += 1000000000;
  }
  return t;
}

// The inverse of `time_of`, dropping what is finer than a millisecond: -1 s and 999000000 ns give
// -1000 + 999 = -1.
std::int64_t ms_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

void fill_stat(const bj::object& record, struct stat* st) {
  *st = {};
  auto mode = static_cast<mode_t>(number(record, "mode"));
  // A mode that carries only permission bits gets its file type from the record's flags, the link
  // flag first. 0644 with neither flag set becomes a regular file, 0100644.
  if ((mode & S_IFMT) == 0)
    mode |= flag(record, "isSymbolicLink") ? S_IFLNK : flag(record, "isDirectory") ? S_IFDIR : S_IFREG;
  st->st_mode = mode;
  st->st_size = number(record, "size");
  st->st_blocks = number(record, "blocks");
  st->st_nlink = static_cast<nlink_t>(number(record, "nlink"));
  st->st_uid = static_cast<uid_t>(number(record, "uid"));
  st->st_gid = static_cast<gid_t>(number(record, "gid"));
  st->st_atim = time_of(number(record, "atimeMs"));
  st->st_mtim = time_of(number(record, "mtimeMs"));
  st->st_ctim = time_of(number(record, "ctimeMs"));
}

// True for `dir` itself and for what lies below it. The slash test keeps "/ab" from counting as
// part of "/a", and the size test before it keeps the index in range.
bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path[dir.size()] == '/' && path.starts_with(dir));
}

std::string encode(std::string_view bytes) {
  return base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// What is kept of one open file; guarded by its mutex (its path by the tree's).
struct OpenFile {
  std::mutex mutex;
  // Set before the file enters the table and not changed afterwards, so it is read without the
  // mutex. It decides whether the buffer or the window is in use.
  bool writable = false;
  // Writes then ignore the kernel's offset and go to the end of the buffer.
  bool append = false;
  // Writing: the whole content, and whether it changed since it was last written.
  std::string buffer;
  bool dirty = false;
  // Sent with every write-back; this default stays when the file's record gives no mode.
  std::int64_t mode = S_IFREG | 0644;
  // Reading only: the window last read.
  std::int64_t window_start = 0;
  // The bytes from `window_start` on; they mean something only while `window_valid` is set.
  std::string window;
  bool window_valid = false;
  bool window_at_end = false;  // the window reaches the end of the file
  bool whole_file = false;     // pread is not served: the window is the whole file
};

}  // namespace

// Shared by the serving threads and by `unmount`. A thread may take the tree's mutex while it
// holds a file's, as `take_window` does, so a file's mutex must not be awaited while the tree's is
// held. Functions that need both the other way round copy the shared pointers first and release
// the tree's lock.
struct FuseTree::State {
  // Borrowed, not owned: it must outlive the tree.
  FsCalls& fs;
  std::string mount_point;
  const FuseTreeOptions options;
  fuse* handle = nullptr;
  fuse_session* session = nullptr;
  // Every serving thread polls the read end; `unmount` writes one byte to the other. Nobody reads
  // that byte, so the pipe stays readable and wakes all the threads.
  int stop_pipe[2] = {-1, -1};
  std::vector<std::thread> threads;
  bool unmounted = false;

  std::mutex mutex;  // the open files and their paths
  // Handles count upward and are not handed out again, so a handle that was released finds nothing
  // rather than another file.
  std::uint64_t next_fh = 1;
  struct Entry {
    // Shared, so that a request that has looked the file up can finish with it even when the entry
    // is erased meanwhile.
    std::shared_ptr<OpenFile> file;
    // Empty once the file was removed.
    std::string path;
  };
  std::map<std::uint64_t, Entry> files;

  // What the open files hold together: their buffers, and their read windows.
  std::atomic<std::size_t> buffered{0};
  std::atomic<std::size_t> windowed{0};
  // Directories open in the kernel (guarded by `mutex`): the FUSE library keeps each one's listing
  // until the kernel lets go of it, which comes a moment after the close.
  std::size_t open_dirs = 0;
  std::condition_variable dirs_closed;

  State(FsCalls& f, std::string at, FuseTreeOptions o) : fs(f), mount_point(std::move(at)), options(std::move(o)) {}

  // The entry the tree shows itself at `path` ("/name"), if it is one.
  const FuseTreeOptions::Shown* shown_at(std::string_view path) const {
    // For an entry named "tools" this matches "/tools" but neither "/tools/x" nor "/toolsx".
    for (const auto& e : options.shown)
      if (path.size() == e.name.size() + 1 && path[0] == '/' && path.substr(1) == e.name) return &e;
    return nullptr;
  }
  // Whether `path` lies beneath an entry the tree shows itself (where nothing is).
  bool beneath_shown(std::string_view path) const {
    // For an entry named "tools" this matches "/tools/x"; the slash after the name rules out
    // "/toolsx".
    for (const auto& e : options.shown)
      if (path.size() > e.name.size() + 1 && path[0] == '/' && path.substr(1, e.name.size()) == e.name &&
          path[e.name.size() + 1] == '/')
        return true;
    return false;
  }
  // 0 for a path the calls serve; else the operation's failure: `on_shown` for a shown entry, ENOENT
  // beneath one.
  int guard(std::string_view path, int on_shown) const {
    // `on_shown` is a positive errno and the result a negative one, ready to be returned from a
    // callback.
    if (shown_at(path) != nullptr) return -on_shown;
    if (beneath_shown(path)) return -ENOENT;
    return 0;
  }

  // Replaces the ids from the record, so that every served file appears to belong to the
  // configured owner; without one the record's ids stay.
  void own(struct stat* st) const {
    if (!options.owner) return;
    st->st_uid = options.owner->first;
    st->st_gid = options.owner->second;
  }

  // Makes the open file's buffer `n` bytes long (new bytes zero), within the bounds; the file's mutex
  // is held.
  int resize_buffer(OpenFile& f, std::size_t n) {
    if (n > options.max_file_bytes) return -EFBIG;
    if (n > f.buffer.size()) {
      // Growth is reserved in the shared count before the buffer grows. When another thread
      // changes the count in between, the exchange fails, `held` is loaded afresh and the bound
      // tested again. With a limit of 100 and 90 held, two files growing by 8 cannot both pass:
      // one reaches 98, the other then sees 106 and gets ENOSPC.
      const std::size_t more = n - f.buffer.size();
      std::size_t held = buffered.load();
      do {
        if (held + more > options.max_buffered_bytes) return -ENOSPC;
      } while (!buffered.compare_exchange_weak(held, held + more));
    } else {
      buffered -= f.buffer.size() - n;
    }
    f.buffer.resize(n);
    return 0;
  }

  // Takes `bytes` as the file's window, first letting go of the windows of files nobody reads at the
  // moment when the bound would be passed; the file's mutex is held.
  Result<void> take_window(OpenFile& f, std::string bytes) {
    // The new window replaces the old one, so only the difference counts. With a limit of 100, 90
    // held in all and 20 of them by this file, a window of 40 would make 110, and idle windows are
    // dropped first. If that does not free enough, the old window stays and the call fails.
    const std::size_t old = f.window.size();
    if (bytes.size() > old && windowed.load() + (bytes.size() - old) > options.max_window_bytes) drop_idle_windows(f);
    if (bytes.size() > old && windowed.load() + (bytes.size() - old) > options.max_window_bytes)
      return fail(fmt::format("ENOMEM the read windows of this tree hold {} bytes, limit is {}", windowed.load(),
                              options.max_window_bytes));
    windowed += bytes.size();
    windowed -= old;
    f.window = std::move(bytes);
    return {};
  }

  void drop_idle_windows(const OpenFile& except) {
    // The candidates are collected under the tree's mutex, but their own mutexes are tried only
    // after it is released.
    std::vector<std::shared_ptr<OpenFile>> others;
    {
      std::lock_guard lock(mutex);
      for (auto& [fh, e] : files)
        if (e.file.get() != &except) others.push_back(e.file);
    }
    for (const auto& other : others) {
      // The caller already holds its own file's mutex. Waiting for another here could deadlock
      // with a thread doing the same in the opposite order, so a file in use is passed over.
      std::unique_lock lock(other->mutex, std::try_to_lock);
      if (!lock.owns_lock() || other->window.empty()) continue;
      windowed -= other->window.size();
      // Swapping with an empty string gives the memory back, which `clear` need not do.
      std::string().swap(other->window);
      // The file's next read loads its window again.
      other->window_valid = false;
    }
  }

  // Lets go of what a file that is being closed holds; its mutex is held.
  void forget(OpenFile& f) {
    // The counts must go down before the strings are emptied, since the amounts are taken from
    // their sizes.
    buffered -= f.buffer.size();
    windowed -= f.window.size();
    std::string().swap(f.buffer);
    std::string().swap(f.window);
    f.window_valid = false;
  }

  Result<std::optional<bj::value>> call(std::string_view operation, const bj::object& args) {
    return fs.call(operation, args);
  }

  // -errno of a call's failure, 0 when it succeeded.
  int done(std::string_view operation, const bj::object& args) {
    const FsOutcome outcome = call(operation, args);
    return outcome ? 0 : -errno_of(outcome.error());
  }

  Result<bj::object> record(std::string_view path) {
    // `lstat` describes a symbolic link itself, not its target, which is what getattr has to
    // report.
    std::optional<bj::value> v = TRY(call("lstat", path_args(path)));
    if (!v || !v->is_object()) return fail("EIO unexpected lstat result");
    return std::move(v->get_object());
  }

  Result<std::string> text(std::string_view operation, const bj::object& args) {
    std::optional<bj::value> v = TRY(call(operation, args));
    if (!v || !v->is_string()) return fail(fmt::format("EIO unexpected {} result", operation));
    return std::string(v->get_string());
  }

  Result<std::string> bytes(std::string_view operation, const bj::object& args) {
    const std::string encoded = TRY(text(operation, args));
    // Content travels as base64; text that does not decode is reported as EIO, like a result of
    // the wrong type.
    Result<Bytes> decoded = base64::decode(encoded);
    if (!decoded) return fail(fmt::format("EIO unexpected {} result: {}", operation, decoded.error().text()));
    return std::string(decoded->view());
  }

  std::uint64_t add(std::shared_ptr<OpenFile> file, std::string path) {
    std::lock_guard lock(mutex);
    const std::uint64_t fh = next_fh++;
    files.emplace(fh, Entry{std::move(file), std::move(path)});
    return fh;
  }

  // The open file and its path now.
  std::optional<Entry> find(std::uint64_t fh) {
    std::lock_guard lock(mutex);
    const auto it = files.find(fh);
    if (it == files.end()) return std::nullopt;
    // A copy: the caller works with the path as it was at this moment, and its shared pointer
    // keeps the file alive without the tree's lock.
    return it->second;
  }

  // Used to find content that is not yet written back. The files are returned rather than locked
  // here, so that the caller takes their mutexes after the tree's is released.
  std::vector<std::shared_ptr<OpenFile>> writers_of(std::string_view path) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<OpenFile>> out;
    for (auto& [fh, e] : files)
      if (e.path == path && e.file->writable) out.push_back(e.file);
    return out;
  }

  void renamed(std::string_view from, std::string_view to) {
    std::lock_guard lock(mutex);
    // Renaming a directory also moves the open files inside it: from "/a" to "/b", "/a/x" keeps
    // its tail "/x" and becomes "/b/x". Without this a later write-back would go to the old name.
    for (auto& [fh, e] : files)
      if (under(e.path, from)) e.path = std::string(to) + e.path.substr(from.size());
  }

  // Open files of a path that is gone are written nowhere.
  void removed(std::string_view path) {
    std::lock_guard lock(mutex);
    for (auto& [fh, e] : files)
      if (e.path == path) e.path.clear();
  }

  // Writes the buffer whole when it changed since it was last written; the file's mutex is held.
  int write_back(OpenFile& f, std::string_view path) {
    // A clean buffer sends nothing, so several flushes of one open file cost one write. An empty
    // path marks a removed file, whose content has nowhere to go.
    if (!f.writable || !f.dirty || path.empty()) return 0;
    bj::object args = path_args(path);
    args.emplace("content", bj::string(encode(f.buffer)));
    args.emplace("mode", f.mode);
    f.dirty = false;  // also when it failed: the failure is the flush's, not written again at release
    return done("writeFile", args);
  }

  // Makes the window hold `pos` (or find the end of the file there); the file's mutex is held.
  Result<void> load_window(OpenFile& f, std::string_view path, std::int64_t pos) {
    if (!f.whole_file) {
      bj::object args = path_args(path);
      args.emplace("offset", pos);
      const auto window = static_cast<std::int64_t>(options.window_bytes);
      args.emplace("len", window);
      Result<std::string> got = bytes("pread", args);
      // Only ENOSYS leads to the whole-file fallback below. Any other failure of `pread` is passed
      // on by the inner TRY.
      if (got || errno_word(got.error().text()) != "ENOSYS") {
        TRY(take_window(f, TRY(std::move(got))));
        // The window's description changes only after `take_window` has accepted the bytes, so a
        // failed load leaves the old window and its position matching.
        f.window_start = pos;
        f.window_valid = true;
        // Fewer bytes than asked for mean the end was reached. A file that ends exactly where a
        // full window does needs one more load, which comes back empty, before the end is known.
        f.window_at_end = static_cast<std::int64_t>(f.window.size()) < window;
        return {};
      }
      // Remembered for as long as the file is open, so that `pread` is not tried again for each
      // window.
      f.whole_file = true;
    }
    // The window then starts at 0 whatever `pos` was; a position past its end is recognised by
    // `op_read` as the end of the file.
    TRY(take_window(f, TRY(bytes("readFile", path_args(path)))));
    f.window_start = 0;
    f.window_valid = true;
    f.window_at_end = true;
    return {};
  }
};

namespace {

// Valid only on a thread that is inside a FUSE callback, since the library sets the context per
// request.
FuseTree::State& state() { return *static_cast<FuseTree::State*>(fuse_get_context()->private_data); }

int fail_with(const Error& e) { return -errno_of(e); }

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // Where the kernel offers it, O_TRUNC is passed to `op_open` instead of arriving as a separate
  // truncate, so the old content need not be loaded.
  conn->want |= conn->capable & FUSE_CAP_ATOMIC_O_TRUNC;
  // With zero timeouts the kernel asks again rather than trusting its cached names and attributes,
  // so changes made behind the mount show up.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Without this the library renames a removed file that is still open to a hidden name instead of
  // passing the unlink on.
  cfg->hard_remove = 1;
  // Reads and writes go to the callbacks instead of through the kernel's page cache.
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // The library takes the returned pointer as its new private data; returning anything else would
  // break `state()`.
  return fuse_get_context()->private_data;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
  FuseTree::State& s = state();
  if (const auto* shown = s.shown_at(path)) {
    *st = {};
    // An entry without a link target is shown as a directory, one with a target as a symbolic link
    // whose size is the target's length.
    st->st_mode = shown->link_target.empty() ? (S_IFDIR | 0755) : (S_IFLNK | 0777);
    st->st_nlink = shown->link_target.empty() ? 2 : 1;
    st->st_size = static_cast<off_t>(shown->link_target.size());
    return 0;
  }
  if (s.beneath_shown(path)) return -ENOENT;
  Result<bj::object> rec = s.record(path);
  if (!rec) return fail_with(rec.error());
  fill_stat(*rec, st);
  s.own(st);
  // Until a flush, the stored size lags behind what was written, so the length of the open buffer
  // is reported instead. With several writers the one opened last decides, as the table is ordered
  // by handle.
  for (const auto& f : s.writers_of(path)) {
    std::lock_guard lock(f->mutex);
    st->st_size = static_cast<off_t>(f->buffer.size());
    // Blocks are units of 512 bytes, rounded up: 513 bytes make 2.
    st->st_blocks = (st->st_size + 511) / 512;
  }
  return 0;
}

// A name a program can hold: one segment of at most NAME_MAX bytes, without NUL.
bool holdable(std::string_view name) {
  // The length 2 is given explicitly so that the NUL is part of the searched set; taken as a C
  // string, the literal would end at the slash.
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*, fuse_readdir_flags) {
  FuseTree::State& s = state();
  const bool root = std::string_view(path) == "/";
  if (s.shown_at(path) != nullptr) {
    // Offset 0 tells the library to collect the whole listing itself, so this callback need not
    // resume in the middle.
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    return 0;
  }
  if (s.beneath_shown(path)) return -ENOENT;
  Result<std::optional<bj::value>> names = s.call("readDir", path_args(path));
  if (!names) return fail_with(names.error());
  if (!*names || !(*names)->is_array()) return -EIO;
  filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
  filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
  if (root)
    for (const auto& e : s.options.shown)
      if (filler(buf, e.name.c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0) return 0;
  for (const bj::value& name : (*names)->get_array()) {
    // A name that is not a string means the result has the wrong shape and fails the listing,
    // whereas an unusable string is only left out.
    if (!name.is_string()) return -EIO;
    const std::string_view text = name.get_string();
    if (!holdable(text)) {
      // The `{:?}` format escapes control characters, so an odd name cannot disturb the log.
      std::fprintf(stderr, "velkor-dev-sidecar: left out of the listing of %s, a name no program can hold: %s\n", path,
                   fmt::format("{:?}", text).c_str());
      continue;
    }
    if (root && s.shown_at(fmt::format("/{}", text)) != nullptr) continue;  // under the tree's own
    if (filler(buf, std::string(text).c_str(), nullptr, 0, fuse_fill_dir_flags{}) != 0) break;
  }
  return 0;
}

// Counts only; the path is not checked here, and a missing directory fails in `op_readdir`. Each
// success is matched by one `op_releasedir`.
int op_opendir(const char*, fuse_file_info*) {
  FuseTree::State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.open_dirs;
  return 0;
}

int op_releasedir(const char*, fuse_file_info*) {
  FuseTree::State& s = state();
  {
    std::lock_guard lock(s.mutex);
    --s.open_dirs;
  }
  // Wakes `unmount`, which waits for the count to reach 0; the lock is released first so that it
  // can proceed at once.
  s.dirs_closed.notify_all();
  return 0;
}

int op_mkdir(const char* path, mode_t mode) {
  if (const int r = state().guard(path, EEXIST); r != 0) return r;
  bj::object args = path_args(path);
  // The type bit is added to the permission bits: 0755 is sent as 040755.
  args.emplace("mode", static_cast<std::int64_t>(S_IFDIR | (mode & 07777)));
  return state().done("mkdir", args);
}

int op_unlink(const char* path) {
  FuseTree::State& s = state();
  if (const int r = s.guard(path, EBUSY); r != 0) return r;
  const int r = s.done("removeFile", path_args(path));
  // Only after success: had the removal failed, the open files would still have to be written
  // back.
  if (r == 0) s.removed(path);
  return r;
}
int op_rmdir(const char* path) {
  if (const int r = state().guard(path, EBUSY); r != 0) return r;
  return state().done("removeDir", path_args(path));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  // Flags ask for variants such as not replacing the target or exchanging the two names, which the
  // `rename` operation has no argument for.
  if (flags != 0) return -EINVAL;
  FuseTree::State& s = state();
  if (const int r = s.guard(from, EBUSY); r != 0) return r;
  if (const int r = s.guard(to, EBUSY); r != 0) return r;
  const int r = s.done("rename", bj::object{{"oldPath", bj::string(from)}, {"newPath", bj::string(to)}});
  // The open files follow only a rename that took place.
  if (r == 0) s.renamed(from, to);
  return r;
}

// The target comes first and is passed on as it is; only the link's own path is guarded.
int op_symlink(const char* target, const char* path) {
  if (const int r = state().guard(path, EEXIST); r != 0) return r;
  bj::object args = path_args(path);
  args.emplace("target", bj::string(target));
  return state().done("symlink", args);
}

int op_readlink(const char* path, char* buf, std::size_t size) {
  // One byte is kept for the terminating NUL, so a size of 0 would make `size - 1` below wrap
  // around.
  if (size == 0) return -EINVAL;
  FuseTree::State& s = state();
  Result<std::string> target = std::string();
  if (const auto* shown = s.shown_at(path)) {
    if (shown->link_target.empty()) return -EINVAL;
    target = shown->link_target;
  } else if (s.beneath_shown(path)) {
    return -ENOENT;
  } else {
    target = s.text("readLink", path_args(path));
  }
  if (!target) return fail_with(target.error());
  // A target that is too long is cut, not refused: with a size of 8, a target of 10 bytes gives 7
  // and the NUL.
  const std::size_t n = std::min(target->size(), size - 1);
  std::memcpy(buf, target->data(), n);
  buf[n] = '\0';
  return 0;
}

int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
  if (const int r = state().guard(path, EBUSY); r != 0) return r;
  bj::object args = path_args(path);
  args.emplace("mode", static_cast<std::int64_t>(mode));
  return state().done("chmod", args);
}

int op_utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  FuseTree::State& s = state();
  if (const int r = s.guard(path, EBUSY); r != 0) return r;
  // Read once, so that both times are equal when both are set to now.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::int64_t ms[2];
  std::optional<bj::object> rec;
  for (int i = 0; i < 2; ++i) {
    if (tv[i].tv_nsec == UTIME_NOW) {
      ms[i] = ms_of(now);
    } else if (tv[i].tv_nsec == UTIME_OMIT) {
      // The `utimes` operation takes both times, so one that is to stay must be read and sent
      // back. The record is fetched at most once, and not at all when neither is omitted.
      if (!rec) {
        Result<bj::object> r = s.record(path);
        if (!r) return fail_with(r.error());
        rec = std::move(*r);
      }
      ms[i] = number(*rec, i == 0 ? "atimeMs" : "mtimeMs");
    } else {
      ms[i] = ms_of(tv[i]);
    }
  }
  bj::object args = path_args(path);
  args.emplace("atimeMs", ms[0]);
  args.emplace("mtimeMs", ms[1]);
  return s.done("utimes", args);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (size < 0) return -EINVAL;
  FuseTree::State& s = state();
  // The cast is sound because negative sizes were refused above.
  if (static_cast<std::uint64_t>(size) > s.options.max_file_bytes) return -EFBIG;
  // With a handle open for writing only the buffer is cut or extended, and the next flush stores
  // it. Without one the operation goes to the stored file by its path.
  if (fi != nullptr) {
    if (std::optional<FuseTree::State::Entry> e = s.find(fi->fh); e && e->file->writable) {
      std::lock_guard lock(e->file->mutex);
      if (const int r = s.resize_buffer(*e->file, static_cast<std::size_t>(size)); r != 0) return r;
      e->file->dirty = true;
      return 0;
    }
  }
  if (const int r = s.guard(path, EBUSY); r != 0) return r;
  bj::object args = path_args(path);
  args.emplace("len", static_cast<std::int64_t>(size));
  return s.done("truncate", args);
}

// The access mode is a two-bit value and O_RDONLY is 0, so it has to be masked and compared rather
// than tested as a flag.
bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  FuseTree::State& s = state();
  if (const int r = s.guard(path, EEXIST); r != 0) return r;
  auto f = std::make_shared<OpenFile>();
  f->writable = true;
  f->append = (fi->flags & O_APPEND) != 0;
  f->mode = static_cast<std::int64_t>(S_IFREG | (mode & 07777));
  bj::object args = path_args(path);
  // The empty file is stored at once, so that it exists for other calls and a failure is reported
  // by the create itself. The buffer starts empty and clean, so closing without a write sends
  // nothing more.
  args.emplace("content", "");
  args.emplace("mode", f->mode);
  if (const int r = s.done("writeFile", args); r != 0) return r;
  // The file gets a handle only after the store succeeded, so a failed create leaves nothing in
  // the table.
  fi->fh = s.add(std::move(f), path);
  fi->direct_io = 1;
  return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
  FuseTree::State& s = state();
  if (const int r = s.guard(path, EISDIR); r != 0) return r;
  auto f = std::make_shared<OpenFile>();
  // Opening for reading makes no call at all; the content is fetched by the first read.
  if (writes(fi->flags)) {
    f->writable = true;
    f->append = (fi->flags & O_APPEND) != 0;
    Result<bj::object> rec = s.record(path);
    if (!rec) return fail_with(rec.error());
    if (flag(*rec, "isDirectory")) return -EISDIR;
    if (const std::int64_t mode = number(*rec, "mode"); mode != 0) f->mode = mode;
    if ((fi->flags & O_TRUNC) != 0) {
      // The buffer is already empty; marking it dirty makes `write_back` store that emptiness now,
      // so the truncation holds even if nothing is written afterwards.
      f->dirty = true;
      if (const int r = s.write_back(*f, path); r != 0) return r;
    } else {
      // The reported size is tested before the content is fetched; `resize_buffer` tests the real
      // length again.
      if (number(*rec, "size") > static_cast<std::int64_t>(s.options.max_file_bytes)) return -EFBIG;
      Result<std::string> content = s.bytes("readFile", path_args(path));
      if (!content) return fail_with(content.error());
      // This reserves the length in the shared count; the content then replaces a buffer of the
      // same size, so the count stays right.
      if (const int r = s.resize_buffer(*f, content->size()); r != 0) return r;
      f->buffer = std::move(*content);
    }
  }
  fi->fh = s.add(std::move(f), path);
  fi->direct_io = 1;
  return 0;
}

int op_read(const char*, char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
  FuseTree::State& s = state();
  std::optional<FuseTree::State::Entry> e = s.find(fi->fh);
  if (!e) return -EBADF;
  OpenFile& f = *e->file;
  std::lock_guard lock(f.mutex);
  // A file open for writing is read from its buffer, so the program sees what it has written
  // before any flush.
  if (f.writable) {
    if (static_cast<std::size_t>(offset) >= f.buffer.size()) return 0;
    const std::size_t n = std::min(size, f.buffer.size() - static_cast<std::size_t>(offset));
    std::memcpy(buf, f.buffer.data() + offset, n);  // NOLINT(bugprone-not-null-terminated-result): bytes, not text
    return static_cast<int>(n);
  }
  std::size_t got = 0;
  // A read may span windows. With windows of 100 bytes, 50 bytes at offset 80 take 20 from the
  // window at 0, then load one at 100 and take 30 more.
  while (got < size) {
    const std::int64_t pos = offset + static_cast<std::int64_t>(got);
    const std::int64_t window_end = f.window_start + static_cast<std::int64_t>(f.window.size());
    const bool inside = f.window_valid && pos >= f.window_start && pos < window_end;
    if (!inside) {
      // The known end stops the loop; without this test an empty window would be loaded again and
      // again.
      if (f.window_valid && f.window_at_end && pos >= window_end && pos >= f.window_start) break;  // the end
      // Bytes already copied are returned in preference to the error, which is reported only when
      // nothing was read.
      if (Result<void> r = s.load_window(f, e->path, pos); !r) return got > 0 ? static_cast<int>(got) : fail_with(r.error());
      continue;
    }
    const std::size_t n = std::min(size - got, static_cast<std::size_t>(window_end - pos));
    std::memcpy(buf + got, f.window.data() + (pos - f.window_start), n);
    got += n;
  }
  return static_cast<int>(got);
}

int op_write(const char*, const char* buf, std::size_t size, off_t offset, fuse_file_info* fi) {
  std::optional<FuseTree::State::Entry> e = state().find(fi->fh);
  if (!e) return -EBADF;
  OpenFile& f = *e->file;
  if (!f.writable) return -EBADF;
  std::lock_guard lock(f.mutex);
  // The end is taken under the file's mutex, so two appends at the same time cannot land on the
  // same place.
  const std::size_t at = f.append ? f.buffer.size() : static_cast<std::size_t>(offset);
  // Written as a subtraction so that `at + size` cannot overflow; the first test keeps the
  // subtraction from wrapping.
  if (at > state().options.max_file_bytes || size > state().options.max_file_bytes - at) return -EFBIG;
  // A write past the end leaves a gap of zeros: 5 bytes at offset 20 in a buffer of 10 make it 25
  // long, with 10 to 19 zero.
  if (f.buffer.size() < at + size)
    if (const int r = state().resize_buffer(f, at + size); r != 0) return r;
  std::memcpy(f.buffer.data() + at, buf, size);
  f.dirty = true;
  return static_cast<int>(size);
}

// The kernel sends this at each close of a descriptor, and its result is what `close` returns, so
// this is where a program learns that storing failed.
int op_flush(const char*, fuse_file_info* fi) {
  FuseTree::State& s = state();
  std::optional<FuseTree::State::Entry> e = s.find(fi->fh);
  if (!e) return 0;
  std::lock_guard lock(e->file->mutex);
  return s.write_back(*e->file, e->path);
}

int op_release(const char*, fuse_file_info* fi) {
  FuseTree::State& s = state();
  std::optional<FuseTree::State::Entry> e = s.find(fi->fh);
  if (!e) return 0;
  int r = 0;
  {
    std::lock_guard lock(e->file->mutex);
    // Stores only what changed since the last flush; the kernel does not pass this result to a
    // program.
    r = s.write_back(*e->file, e->path);
    s.forget(*e->file);
  }
  std::lock_guard lock(s.mutex);
  // `e` still holds the file here, so it is destroyed only after its mutex was released.
  s.files.erase(fi->fh);
  return r;
}

// One table for all trees; what differs between them is reached through `state()`. Callbacks not
// set here stay null and are left to the library.
const fuse_operations kOperations = [] {
  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.opendir = op_opendir;
  ops.releasedir = op_releasedir;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.symlink = op_symlink;
  ops.readlink = op_readlink;
  ops.chmod = op_chmod;
  ops.utimens = op_utimens;
  ops.truncate = op_truncate;
  ops.create = op_create;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.flush = op_flush;
  ops.release = op_release;
  return ops;
}();

// One serving thread: waits for a request or the stop, and serves it. The device is non-blocking, so
// the threads that wake for one request and do not get it go back to waiting.
void serve(fuse_session* session, int stop_fd) {
  // The library allocates the memory at the first receive and reuses it for later ones; the thread
  // frees it at the end.
  fuse_buf buf{};
  while (!fuse_session_exited(session)) {
    pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the device, so no further request is taken once the stop is given.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;  // the kernel ended the connection
    const int n = fuse_session_receive_buf(session, &buf);
    // None of these ends the session: a signal interrupted the call, another thread took the
    // request, or the request was withdrawn.
    if (n == -EINTR || n == -EAGAIN || n == -ENOENT) continue;
    if (n <= 0) break;
    fuse_session_process_buf(session, &buf);
  }
  std::free(buf.mem);
}

}  // namespace

Result<void> FuseTree::available() {
  // Opening the device, rather than looking for it, also shows whether this process may use it.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open /dev/fuse: {}", std::system_category().message(errno)));
  ::close(fd);
  // Root mounts directly; for other users libfuse runs the helper `fusermount3`, which is
  // therefore looked for on the PATH.
  if (::geteuid() == 0) return {};
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): nothing here sets it
  std::string_view dirs = path != nullptr ? path : "";
  // Takes one directory per round: "/usr/bin:/bin" gives "/usr/bin", then "/bin", then nothing.
  // Empty parts are skipped.
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && ::access((dir + "/fusermount3").c_str(), X_OK) == 0) return {};
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return fail("not running as root and no fusermount3 on the PATH");
}

Result<std::unique_ptr<FuseTree>> FuseTree::mount(FsCalls& fs, const std::string& mount_point, FuseTreeOptions options) {
  TRY(available());
  // Read before `options` is moved into the state.
  const bool allow_other = options.allow_other;
  auto s = std::make_unique<State>(fs, mount_point, std::move(options));
  char name[] = "velkor-fuse-tree";
  char dash_o[] = "-o";
  char others[] = "allow_other";
  char* argv[] = {name, dash_o, others, nullptr};
  // A count of 1 passes the program name alone, leaving out the "-o allow_other" that follows it
  // in the array.
  fuse_args args = FUSE_ARGS_INIT(allow_other ? 3 : 1, argv);
  // The library keeps this pointer for the callbacks. The state lives on the heap, so its address
  // stays the same when the unique pointer moves into the `FuseTree`.
  s->handle = fuse_new(&args, &kOperations, sizeof kOperations, s.get());
  fuse_opt_free_args(&args);
  if (s->handle == nullptr) return fail("cannot set up a FUSE filesystem");
  s->session = fuse_get_session(s->handle);
  if (::pipe2(s->stop_pipe, O_CLOEXEC) != 0) {
    // Saved first, because `fuse_destroy` may change errno.
    const int e = errno;
    fuse_destroy(s->handle);
    return fail(fmt::format("cannot make a pipe: {}", std::system_category().message(e)));
  }
  if (fuse_mount(s->handle, mount_point.c_str()) != 0) {
    fuse_destroy(s->handle);
    ::close(s->stop_pipe[0]);
    ::close(s->stop_pipe[1]);
    return fail("cannot mount FUSE at " + mount_point);
  }
  // Must be done before the threads start. One request can wake several of them, and a thread that
  // lost it would otherwise block in the read and miss the stop pipe.
  const int fd = fuse_session_fd(s->session);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (int i = 0; i < kServingThreads; ++i) s->threads.emplace_back(serve, s->session, s->stop_pipe[0]);
  return std::unique_ptr<FuseTree>(new FuseTree(std::move(s)));
}

FuseTree::FuseTree(std::unique_ptr<State> state) : state_(std::move(state)) {}

FuseTree::~FuseTree() { unmount(); }

const std::string& FuseTree::mount_point() const { return state_->mount_point; }

// The threads stop first (each after the request it serves); closing the device then ends the
// connection, so that files still open fail instead of waiting, and the unmount is lazy.
void FuseTree::unmount() {
  State& s = *state_;
  // A second call does nothing, so the destructor may follow an explicit unmount.
  if (s.unmounted) return;
  s.unmounted = true;
  {
    // Directories just closed are let go of first, so that the library frees their listings.
    std::unique_lock lock(s.mutex);
    // The threads must still be running here, since they serve the releases that lower the count.
    // The wait ends after two seconds, so a directory that stays open cannot hold up the unmount.
    s.dirs_closed.wait_for(lock, std::chrono::seconds(2), [&] { return s.open_dirs == 0; });
  }
  const char stop = 1;
  while (::write(s.stop_pipe[1], &stop, 1) < 0 && errno == EINTR) {
  }
  // The threads use the session, so they must have ended before it is destroyed below.
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  fuse_unmount(s.handle);
  fuse_destroy(s.handle);
  ::close(s.stop_pipe[0]);
  ::close(s.stop_pipe[1]);
  std::lock_guard lock(s.mutex);
  s.files.clear();
}

}  // namespace velkor::devkit
