// The devkit sidecar's guest filesystems, in process: the in-memory filesystem through its JSON calls,
// and guest filesystem requests through the mounts of a VM (the core's, and hand-made ones).
#include "devkit/sidecar/core.h"
#include "devkit/sidecar/guest_fs.h"
#include "devkit/sidecar/memory_fs.h"

#include "codec/json.h"
#include "devkit/answer_text.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velkor::devkit::test {
namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;
using Op = GuestFilesystemOperation;

// Arguments are given as JSON text, so a row can leave one out or give it the wrong type, such as
// "recursive":"true".
bj::object args_of(std::string_view text) { return json::parse(text).value().as_object(); }

// The outcome as one line: the error's text, the value's JSON, or "none".
std::string outcome_text(const FsOutcome& outcome) {
  // Three outcomes stay apart: a failure gives its text, a call without a result gives "none", and
  // a JSON null gives "null".
  if (!outcome) return outcome.error().text();
  return *outcome ? json::write(**outcome) : "none";
}

std::string call(FsCalls& fs, std::string_view operation, std::string_view args) {
  return outcome_text(fs.call(operation, args_of(args)));
}

// /a/ (f "hi", b/ (g)), /a- (file), /e/ (empty), /file ("hi").
void fill(FsCalls& fs) {
  // Parents come first, because mkdir without "recursive" needs a parent that exists.
  for (const char* dir : {"/a", "/a/b", "/e"}) ASSERT_EQ(call(fs, "mkdir", fmt::format(R"({{"path":"{}"}})", dir)), "none");
  // In byte order '-' comes before '/', so /a- lies between /a and /a/b. Listing, moving or
  // removing /a must not take this neighbour for something beneath it. The content "aGk=" is "hi".
  for (const char* file : {"/a/f", "/a/b/g", "/a-", "/file"})
    ASSERT_EQ(call(fs, "writeFile", fmt::format(R"({{"path":"{}","content":"aGk="}})", file)), "none");
}

TEST(MemoryFs, AnswersEachCallOrNamesItsFault) {
  struct Case {
    const char* operation;
    const char* args;
    std::string expected;
  };
  // One detail often decides a row: "/a/../file" is resolved to /file and so exists; "recursive"
  // given as the string "true" counts as not set, so the missing parent is an error; a recursive
  // mkdir accepts an existing directory but not a file of that name.
  const Case cases[] = {
      {"readFile", R"({"path":"/a/f"})", R"("aGk=")"},
      {"readFile", R"({"path":"/a"})", "EISDIR is a directory: /a"},
      {"readFile", R"({"path":"/nope"})", "ENOENT no such file or directory: /nope"},
      {"exists", R"({"path":"/a/../file"})", "true"},
      {"exists", R"({"path":"/zz"})", "false"},
      {"stat", R"({})", "EINVAL missing string arg path"},
      {"stat", R"({"path":""})", "ENOENT empty path"},
      {"writeFile", R"({"path":"/nope/x","content":""})", "ENOENT no such file or directory: /nope"},
      {"writeFile", R"({"path":"/file/x","content":""})", "ENOTDIR parent is not a directory: /file"},
      {"writeFile", R"({"path":"/a","content":""})", "EISDIR is a directory: /a"},
      {"writeFile", R"({"path":"/x"})", "EINVAL missing string arg content"},
      {"writeFile", R"({"path":"/x","content":"a"})", "EINVAL invalid base64 file content: Invalid input length: 1"},
      {"mkdir", R"({"path":"/a"})", "EEXIST file exists: /a"},
      {"mkdir", R"({"path":"/a","recursive":true})", "none"},
      {"mkdir", R"({"path":"/file","recursive":true})", "EEXIST file exists: /file"},
      {"mkdir", R"({"path":"/x/y"})", "ENOENT no such file or directory: /x"},
      {"mkdir", R"({"path":"/x/y","recursive":"true"})", "ENOENT no such file or directory: /x"},
      {"mkdir", R"({"path":"/file/y/z","recursive":true})", "ENOTDIR parent is not a directory: /file"},
      {"readDir", R"({"path":"/"})", R"(["a","a-","e","file"])"},
      {"readDir", R"({"path":"/file"})", "ENOTDIR not a directory: /file"},
      {"readDirWithTypes", R"({"path":"/a"})",
       R"([{"isDirectory":true,"isSymbolicLink":false,"name":"b"},{"isDirectory":false,"isSymbolicLink":false,"name":"f"}])"},
      {"rename", R"({"oldPath":"/","newPath":"/r"})", "EBUSY cannot rename root directory"},
      {"rename", R"({"oldPath":"/nope","newPath":"/r"})", "ENOENT no such file or directory: /nope"},
      {"rename", R"({"oldPath":"/a","newPath":"/nope/r"})", "ENOENT no such file or directory: /nope"},
      {"rename", R"({"oldPath":"/a","newPath":"/a/b/c"})", "EINVAL cannot move directory into itself"},
      {"rename", R"({"oldPath":"/file","newPath":"/a"})", "ENOTEMPTY target directory not empty: /a"},
      {"rename", R"({"oldPath":"/file","newPath":"/e"})", "EISDIR is a directory: /e"},
      {"rename", R"({"oldPath":"/e","newPath":"/file"})", "ENOTDIR not a directory: /file"},
      {"rename", R"({"path":"/e","newPath":"/file"})", "EINVAL missing string arg oldPath"},
      {"removeFile", R"({"path":"/a"})", "EISDIR is a directory: /a"},
      {"removeDir", R"({"path":"/file"})", "ENOTDIR not a directory: /file"},
      {"removeDir", R"({"path":"/"})", "EBUSY cannot remove root directory"},
      {"removeDir", R"({"path":"/a"})", "ENOTEMPTY directory not empty: /a"},
      {"chmod", R"({"path":"/a","mode":0})", "ENOSYS unsupported operation chmod"},
  };
  for (const Case& c : cases) {
    // A new filesystem for each row keeps the rows independent, so what one creates or removes
    // cannot decide another.
    MemoryFs fs;
    fill(fs);
    EXPECT_EQ(call(fs, c.operation, c.args), c.expected) << c.operation << " " << c.args;
    // An expected error starts with its errno word and so with 'E'; the successful answers in the
    // table start with a quote, a bracket or a small letter. For these the root must still list
    // the four names made by fill.
    if (c.expected.starts_with('E'))  // a failed call changes nothing
      EXPECT_EQ(call(fs, "readDir", R"({"path":"/"})"), R"(["a","a-","e","file"])") << c.operation << " " << c.args;
  }
}

TEST(MemoryFs, KeepsWhatItIsToldAndMovesWholeTrees) {
  MemoryFs fs;
  fill(fs);
  // 33261 is octal 100755, a regular file with permissions 755, and "aGVsbG8=" is "hello", hence
  // the size 5 below. Writing to an existing file replaces its content and its mode.
  ASSERT_EQ(call(fs, "writeFile", R"({"path":"/a/f","content":"aGVsbG8=","mode":33261})"), "none");
  // 16832 is octal 40700. The stat below asks for /p/q and not for the last directory, so the mode
  // has to hold for the parents made on the way too.
  ASSERT_EQ(call(fs, "mkdir", R"({"path":"/p/q/r","recursive":true,"mode":16832})"), "none");
  const bj::object file = fs.call("stat", args_of(R"({"path":"/a/f"})")).value()->as_object();
  const bj::object dir = fs.call("lstat", args_of(R"({"path":"/p/q"})")).value()->as_object();
  EXPECT_EQ(file.at("size"), 5);
  // Five bytes count as one whole block: the number is rounded up.
  EXPECT_EQ(file.at("blocks"), 1);
  EXPECT_EQ(file.at("mode"), 33261);
  EXPECT_EQ(file.at("nlink"), 1);
  EXPECT_EQ(file.at("isDirectory"), false);
  EXPECT_EQ(dir.at("mode"), 16832);
  EXPECT_EQ(dir.at("nlink"), 2);
  EXPECT_EQ(dir.at("isDirectory"), true);
  EXPECT_EQ(file.size(), 15u);
  // Inode numbers have to tell two entries apart and stay the same from one stat to the next,
  // which the following line checks.
  EXPECT_NE(file.at("ino"), dir.at("ino"));
  EXPECT_EQ(fs.call("stat", args_of(R"({"path":"/a/f"})")).value()->as_object().at("ino"), file.at("ino"));
  // A lower bound in milliseconds: a clock read in seconds would give a number about a thousand
  // times smaller and fail.
  EXPECT_GT(file.at("mtimeMs").to_number<std::int64_t>(), 1'600'000'000'000);

  ASSERT_EQ(call(fs, "rename", R"({"oldPath":"/a","newPath":"/e"})"), "none");  // over an empty directory
  EXPECT_EQ(call(fs, "readDir", R"({"path":"/"})"), R"(["a-","e","file","p"])");
  // The nested file is found under the new name with its content, so the rename moved everything
  // beneath /a, while /a- stayed at the root.
  EXPECT_EQ(call(fs, "readFile", R"({"path":"/e/b/g"})"), R"("aGk=")");
  EXPECT_EQ(call(fs, "readFile", R"({"path":"/e/f"})"), R"("aGVsbG8=")");
  ASSERT_EQ(call(fs, "rename", R"({"oldPath":"/a-","newPath":"/file"})"), "none");  // over a file
  EXPECT_EQ(call(fs, "readDir", R"({"path":"/"})"), R"(["e","file","p"])");
  // Goes from the leaf upwards, since removeDir refuses a directory that still holds something.
  ASSERT_EQ(call(fs, "removeFile", R"({"path":"/e/b/g"})"), "none");
  ASSERT_EQ(call(fs, "removeDir", R"({"path":"/e/b"})"), "none");
  EXPECT_EQ(call(fs, "readDir", R"({"path":"/e"})"), R"(["f"])");
}

// A VM's mounts as the core makes them: the root kept in memory, /data and the read-only /ro (which
// holds /z) configured.
class GuestFs : public ::testing::Test {
 protected:
  // Each step needs the one before: the connection is authenticated, it opens a session, the
  // session creates a VM, and the VM is given its mounts. The core names the session and the VM
  // itself; as the first ones of a new core they are session-1 and vm-1, the names that vm_ holds.
  void SetUp() override {
    const OwnershipScope connection{Connection{"connection-1"}};
    request(RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}}, connection);
    request(RequestPayload{OpenSessionRequest{}}, connection);
    request(RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}},
            OwnershipScope{Session{"connection-1", "session-1"}});
    ConfigureVmRequest configure;
    // "/ro/" is given with a trailing slash and looked up below as "/ro", so the core has to keep
    // mount paths in resolved form.
    configure.mounts = {{"/data", false, {"memory", "{}"}}, {"/ro/", true, {"memory", "{}"}}};
    ASSERT_EQ(request(RequestPayload{configure}).value.index(), 5u);
    auto mounts = core_.guest_mounts(RequestFrame{protocol_schema(), 1, OwnershipScope{vm_}, {}});
    ASSERT_TRUE(mounts);
    // Writes to the mount's filesystem directly. The read-only flag belongs to the mount and not
    // to the filesystem, so this succeeds where a guest request for the same path gets EROFS.
    for (const Mount& m : *mounts)
      if (m.guest_path == "/ro") ASSERT_EQ(call(*m.fs, "writeFile", R"({"path":"/z","content":""})"), "none");
  }
  ResponsePayload request(RequestPayload payload, OwnershipScope scope) {
    std::vector<ProtocolFrame> before;
    return core_.answer(RequestFrame{protocol_schema(), next_id_++, std::move(scope), std::move(payload)}, before);
  }
  ResponsePayload request(RequestPayload payload) { return request(std::move(payload), OwnershipScope{vm_}); }
  std::string guest(GuestFilesystemCallRequest call) {
    // The request is copied into the payload and not moved, because the answer's operation and
    // path are compared with it afterwards.
    const ResponsePayload answer = request(RequestPayload{call});
    if (const auto* r = std::get_if<GuestFilesystemResultResponse>(&answer.value)) {
      EXPECT_EQ(r->operation, call.operation);
      EXPECT_EQ(r->path, call.path);
    }
    return answer_text(answer);
  }

  SidecarCore core_;
  // Has to match the names the core gives out in SetUp, since requests without a scope of their
  // own are sent under this one.
  VmOwnership vm_{"connection-1", "session-1", "vm-1"};
  std::int64_t next_id_ = 1;
};

// Rows run in order over the same mounts, each seeing what the rows before it did.
TEST_F(GuestFs, ServesRequestsThroughTheMountThatHoldsThePath) {
  struct Row {
    GuestFilesystemCallRequest request;
    // A rejection shows its code in brackets and then its message, where a colon follows the errno
    // word: the filesystem's "EBUSY cannot remove root directory" becomes "[EBUSY] EBUSY: cannot
    // remove root directory".
    std::string expected;
  };
  // Modes are decimal: 33188 is octal 100644, 16877 is octal 40755. A plain ReadDir answers from
  // names alone, so the directory a shows as "F 0"; the recursive one gives kinds and sizes.
  // max_depth counts levels below the direct entries: 0 gives a, g and u, 1 adds b and f, and
  // without a limit c comes too. Content is read back as base64, so the bytes c3 a9 appear as
  // "w6k=".
  const Row rows[] = {
      {{.operation = Op::CreateDir, .path = "/top/a/b/c", .recursive = true}, "ok"},
      {{.operation = Op::WriteFile, .path = "/top/a/f", .content = "hi"}, "ok"},
      {{.operation = Op::WriteFile, .path = "/top/g", .content = "aGVsbG8=", .encoding = ContentEncoding::Base64},
       "ok"},
      {{.operation = Op::WriteFile, .path = "/top/u", .content = "\xc3\xa9", .encoding = ContentEncoding::Utf8}, "ok"},
      {{.operation = Op::ReadFile, .path = "/top/u"}, "content w6k= Base64"},
      {{.operation = Op::Stat, .path = "/top/g"}, "stat mode 33188 size 5 nlink 1 file"},
      {{.operation = Op::Lstat, .path = "/top"}, "stat mode 16877 size 0 nlink 2 dir"},
      {{.operation = Op::ReadDir, .path = "/top/"}, "entries a /top/a F 0, g /top/g F 0, u /top/u F 0"},
      {{.operation = Op::ReadDirRecursive, .path = "/top"},
       "entries a /top/a D 0, b /top/a/b D 0, c /top/a/b/c D 0, f /top/a/f F 2, g /top/g F 5, u /top/u F 2"},
      {{.operation = Op::ReadDirRecursive, .path = "/top", .max_depth = 0},
       "entries a /top/a D 0, g /top/g F 5, u /top/u F 2"},
      {{.operation = Op::ReadDirRecursive, .path = "/top", .max_depth = 1},
       "entries a /top/a D 0, b /top/a/b D 0, f /top/a/f F 2, g /top/g F 5, u /top/u F 2"},
      {{.operation = Op::Remove, .path = "/top"}, "[ENOTEMPTY] ENOTEMPTY: directory not empty: /top"},
      {{.operation = Op::Remove, .path = "/top", .recursive = true}, "ok"},
      {{.operation = Op::Exists, .path = "/top"}, "exists false"},
      {{.operation = Op::Stat, .path = "/nope"}, "[ENOENT] ENOENT: no such file or directory: /nope"},
      {{.operation = Op::ReadFile, .path = ""}, "[ENOENT] ENOENT: empty path"},
      // A mount sees paths relative to its guest path; answers carry guest paths.
      {{.operation = Op::CreateDir, .path = "/data/x"}, "ok"},
      {{.operation = Op::WriteFile, .path = "data/x/../x/y", .content = "hi"}, "ok"},
      {{.operation = Op::ReadDir, .path = "/data/x"}, "entries y /data/x/y F 0"},
      {{.operation = Op::ReadDirRecursive, .path = "/data"}, "entries x /data/x D 0, y /data/x/y F 2"},
      {{.operation = Op::Stat, .path = "/data"}, "stat mode 16877 size 0 nlink 2 dir"},
      {{.operation = Op::ReadFile, .path = "/data/x/z"}, "[ENOENT] ENOENT: no such file or directory: /x/z"},
      {{.operation = Op::Exists, .path = "/database"}, "exists false"},
      {{.operation = Op::Exists, .path = "/x"}, "exists false"},
      {{.operation = Op::Remove, .path = "/data"}, "[EBUSY] EBUSY: cannot remove root directory"},
      // Also recursively: refused before anything beneath it goes.
      {{.operation = Op::Remove, .path = "/data", .recursive = true}, "[EBUSY] EBUSY: cannot remove root directory"},
      {{.operation = Op::Exists, .path = "/data/x/y"}, "exists true"},
      {{.operation = Op::Move, .path = "/data/x/y", .destination_path = "/data/y"}, "ok"},
      {{.operation = Op::Move, .path = "/data/y", .destination_path = "/y"},
       "[EXDEV] EXDEV: cannot move across mounts: /data/y -> /y"},
      {{.operation = Op::Move, .path = "/data/y"}, "[EINVAL] EINVAL: missing destination_path"},
      {{.operation = Op::ReadFile, .path = "/data/y"}, "content aGk= Base64"},
      // A read-only mount answers, and refuses every change before it is tried.
      {{.operation = Op::Exists, .path = "/ro/z"}, "exists true"},
      {{.operation = Op::WriteFile, .path = "/ro/z", .content = ""}, "[EROFS] EROFS: read-only file system: /ro/z"},
      {{.operation = Op::Mkdir, .path = "/ro/d"}, "[EROFS] EROFS: read-only file system: /ro/d"},
      {{.operation = Op::Remove, .path = "/ro/nope"}, "[EROFS] EROFS: read-only file system: /ro/nope"},
      {{.operation = Op::Move, .path = "/ro/z", .destination_path = "/ro/w"},
       "[EROFS] EROFS: read-only file system: /ro/z"},
      {{.operation = Op::Copy, .path = "/data/y", .destination_path = "/data/w"},
       "[ENOSYS] ENOSYS: unsupported guest filesystem operation Copy"},
      {{.operation = Op::RemoveFile, .path = "/data/y"},
       "[ENOSYS] ENOSYS: unsupported guest filesystem operation RemoveFile"},
  };
  // A failed expectation does not stop the loop, so one wrong row can make later ones fail; the
  // first failure is the one to look at.
  for (const Row& row : rows)
    EXPECT_EQ(guest(row.request), row.expected) << codec::enum_name(row.request.operation) << " " << row.request.path;
}

TEST_F(GuestFs, DisposalForgetsTheMountsAndOnlyTheVmsScopeReachesThem) {
  // Shows that the VM answers before it is disposed of, so the not_found at the end comes from the
  // disposal.
  EXPECT_EQ(guest({.operation = Op::Exists, .path = "/ro/z"}), "exists true");
  request(RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}},
          OwnershipScope{Connection{"connection-2"}});
  // connection-2 is authenticated, yet it names the session and VM of connection-1. The code is
  // not_found, as for a VM that is gone, so the answer does not tell that the VM exists.
  const RequestFrame other_connection{protocol_schema(), 99,
                                      OwnershipScope{VmOwnership{"connection-2", "session-1", "vm-1"}},
                                      RequestPayload{GuestFilesystemCallRequest{}}};
  EXPECT_EQ(core_.guest_mounts(other_connection).error().code, "not_found");
  EXPECT_EQ(request(RequestPayload{DisposeVmRequest{}}).value.index(), 3u);
  EXPECT_EQ(guest({.operation = Op::Exists, .path = "/ro/z"}), "[not_found] no such VM");
}

// Answers one operation with a given outcome and writes down each call.
class Stub final : public FsCalls {
 public:
  explicit Stub(FsOutcome outcome) : outcome_(std::move(outcome)) {}
  FsOutcome call(std::string_view operation, const bj::object& args) override {
    // Keeps the operation and its arguments as one line, so a missing, additional or renamed
    // argument shows up in a plain string comparison.
    calls.push_back(fmt::format("{} {}", operation, json::write(args)));
    return outcome_;
  }
  std::vector<std::string> calls;

 private:
  FsOutcome outcome_;
};

TEST(GuestFsMapping, SendsTheHandlersArgumentsAndReadsItsResults) {
  const auto value = [](std::string_view text) { return FsOutcome(json::parse(text).value()); };
  struct Case {
    GuestFilesystemCallRequest request;
    FsOutcome outcome;
    std::string call;
    std::string expected;
  };
  // On the way out, the plain content "hi" is sent as "aGk=", a mode is sent just when one is
  // given, mkdir carries "recursive" even when it is false, and "/b/../c" is resolved to "/c". On
  // the way back, a result of the wrong kind or an entry name with a slash becomes an EIO that
  // shows the result, and an error without an errno word becomes an EIO with its text unchanged.
  const Case cases[] = {
      {{.operation = Op::WriteFile, .path = "/f", .content = "hi", .mode = 420},
       std::optional<bj::value>(),
       R"(writeFile {"content":"aGk=","mode":420,"path":"/f"})",
       "ok"},
      {{.operation = Op::Mkdir, .path = "/d"},
       std::optional<bj::value>(),
       R"(mkdir {"path":"/d","recursive":false})",
       "ok"},
      {{.operation = Op::CreateDir, .path = "/d", .recursive = true, .mode = 448},
       std::optional<bj::value>(),
       R"(mkdir {"mode":448,"path":"/d","recursive":true})",
       "ok"},
      {{.operation = Op::Move, .path = "/a", .destination_path = "/b/../c"},
       std::optional<bj::value>(),
       R"(rename {"newPath":"/c","oldPath":"/a"})",
       "ok"},
      {{.operation = Op::ReadFile, .path = "/f"},
       value("7"),
       R"(readFile {"path":"/f"})",
       "[EIO] EIO: unexpected readFile result: 7"},
      {{.operation = Op::Exists, .path = "/f"},
       std::optional<bj::value>(),
       R"(exists {"path":"/f"})",
       "[EIO] EIO: unexpected exists result: none"},
      {{.operation = Op::ReadDir, .path = "/"},
       value(R"(["ok","../up"])"),
       R"(readDir {"path":"/"})",
       R"([EIO] EIO: unexpected readDir result: ["ok","../up"])"},
      {{.operation = Op::Stat, .path = "/f"},
       fail("No js_bridge callback registered for sidecar session"),
       R"(stat {"path":"/f"})",
       "[EIO] No js_bridge callback registered for sidecar session"},
      {{.operation = Op::Lstat, .path = "/f"},
       fail("ENAMETOOLONG name too long"),
       R"(lstat {"path":"/f"})",
       "[ENAMETOOLONG] ENAMETOOLONG: name too long"},
  };
  for (const Case& c : cases) {
    // Shared with the mount table, so the stub is still there for its record to be read after the
    // request has been served.
    auto stub = std::make_shared<Stub>(c.outcome);
    EXPECT_EQ(answer_text(serve_guest_fs(c.request, {{"/", false, stub}})), c.expected) << c.call;
    // Compares the whole list, so an additional call, such as a stat before the read, would fail
    // the row too.
    EXPECT_EQ(stub->calls, std::vector<std::string>{c.call});
  }
}

// Only a request that reaches nothing but in-memory mounts may be answered on the thread that reads
// the plug-in's answers: one that may call a JS-bridge mount would wait there for ever.
TEST(GuestFsMapping, OnlyRequestsThatReachAJsBridgeMountWaitForThePlugin) {
  // No caller is given to the bridge: the question is settled by the paths and the kinds of mount,
  // without making a call.
  const MountTable mounts = {{"/", false, std::make_shared<BridgeFs>(nullptr, VmOwnership{"c", "s", "v"}, "root")},
                             {"/data", false, std::make_shared<MemoryFs>()}};
  struct Case {
    GuestFilesystemCallRequest request;
    bool waits;
  };
  // Paths are resolved before their mount is looked up: "/data/x/../y" stays on the memory mount,
  // while "/data/.." is the root and waits. A move waits as soon as either of its ends lies on the
  // bridge mount.
  const Case cases[] = {
      {{.operation = Op::Exists, .path = "/data"}, false},
      {{.operation = Op::ReadFile, .path = "/data/x/../y"}, false},
      {{.operation = Op::Exists, .path = "/database"}, true},
      {{.operation = Op::Stat, .path = "/"}, true},
      {{.operation = Op::Exists, .path = "/data/.."}, true},
      {{.operation = Op::Move, .path = "/data/a", .destination_path = "/data/b"}, false},
      {{.operation = Op::Move, .path = "/data/a", .destination_path = "/b"}, true},
      {{.operation = Op::Move, .path = "/a", .destination_path = "/data/b"}, true},
      {{.operation = Op::Exists, .path = "data/x"}, false},  // taken from the root
      {{.operation = Op::Exists, .path = ""}, false},        // refused before any call
  };
  for (const Case& c : cases)
    EXPECT_EQ(guest_fs_waits_for_plugin(c.request, mounts), c.waits)
        << c.request.path << " -> " << c.request.destination_path.value_or("");
}

TEST(GuestFsMapping, TurnsTheStatObjectIntoTheStatRecord) {
  // Most odd fields test one rule each: gid is one more than 32 bits can hold, ino is the largest
  // 64-bit value, ctimeMs is negative, mtimeMs has a fraction, isSymbolicLink is a number, and
  // nlink is absent.
  auto stub = std::make_shared<Stub>(FsOutcome(json::parse(R"({
      "atimeMs": 1, "atimeNsec": 1000000, "birthtimeMs": 2, "blocks": 3, "ctimeMs": -4, "dev": 5, "gid": 4294967296,
      "ino": 18446744073709551615, "isDirectory": true, "isSymbolicLink": 1, "mode": 16877, "mtimeMs": 7.5,
      "rdev": 8, "size": 9, "uid": 10})").value()));
  const ResponsePayload answer = serve_guest_fs({.operation = Op::Stat, .path = "/"}, {{"/", false, stub}});
  // A reference into the answer, which therefore has to stay alive. std::get throws if the request
  // was rejected.
  const auto& stat = std::get<GuestFilesystemResultResponse>(answer.value).stat;
  ASSERT_TRUE(stat);
  // A value that does not fit its field becomes 0 or false and does not fail the request: this
  // holds for gid, mtime_ms, ctime_ms and is_symbolic_link, and likewise for the absent nlink. ino
  // keeps its full value, which a signed or floating-point step would lose.
  EXPECT_EQ(*stat, (GuestFilesystemStat{.mode = 16877, .size = 9, .blocks = 3, .dev = 5, .rdev = 8, .is_directory = true,
                                        .is_symbolic_link = false, .atime_ms = 1, .mtime_ms = 0, .ctime_ms = 0,
                                        .birthtime_ms = 2, .ino = 18446744073709551615u, .nlink = 0, .uid = 10, .gid = 0}));
}

TEST(GuestFsMapping, ErrnoWordIsTheLeadingCapitalWord) {
  // The word is an 'E' with at least one more capital or digit, ended by a space, a colon or the
  // end of the text. "E2BIG too big" gives E2BIG; "Enoent" goes on in small letters and "E no
  // word" has nothing after its 'E', so both fall back to EIO.
  const std::pair<const char*, const char*> cases[] = {
      {"ENOENT no such file", "ENOENT"}, {"EROFS", "EROFS"},      {"E2BIG too big", "E2BIG"},
      {"Enoent lower", "EIO"},           {"E no word", "EIO"},    {"", "EIO"},
      {"ENOENT: colon", "ENOENT"},       {"sqlite_vfs row", "EIO"}, {"EIO:", "EIO"},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(errno_word(text), word) << text;
}

TEST(SidecarCore, ReadsTheRootFromTheConfigurationAndRefusesBadMounts) {
  struct Case {
    std::string config;
    std::string answer;  // "created", or the rejection
  };
  // Text that is no JSON, an empty configuration, a null nativeRoot and an unknown plugin id are
  // accepted. A nativeRoot object is checked for its fields: it needs plugin and readOnly, and the
  // js_bridge plugin also needs a mountId that is a string, so 7 is refused like a missing one.
  const Case cases[] = {
      {"", "created"},
      {"not json", "created"},
      {R"({"nativeRoot":null})", "created"},
      {R"({"nativeRoot":{"plugin":{"id":"other"},"readOnly":true}})", "created"},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"m"}},"readOnly":false}})", "created"},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge"},"readOnly":false}})",
       "[invalid_config] nativeRoot: the js_bridge plugin needs a string config.mountId"},
      {R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":7}},"readOnly":false}})",
       "[invalid_config] nativeRoot: the js_bridge plugin needs a string config.mountId"},
      {R"({"nativeRoot":{"readOnly":true}})", "[invalid_config] nativeRoot: missing field `plugin`"},
      {R"({"nativeRoot":{"plugin":{"id":"x"}}})", "[invalid_config] nativeRoot: missing field `readOnly`"},
  };
  for (const Case& c : cases) {
    // Each case has a core of its own, so its session is session-1 again and nothing carries over
    // from the case before.
    SidecarCore core;
    std::vector<ProtocolFrame> before;
    const auto answer = [&](RequestPayload payload, OwnershipScope scope) {
      return core.answer(RequestFrame{protocol_schema(), 1, std::move(scope), std::move(payload)}, before);
    };
    answer(RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}},
           OwnershipScope{Connection{"connection-1"}});
    answer(RequestPayload{OpenSessionRequest{}}, OwnershipScope{Connection{"connection-1"}});
    const ResponsePayload created = answer(RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, c.config}},
                                           OwnershipScope{Session{"connection-1", "session-1"}});
    EXPECT_EQ(std::holds_alternative<VmCreatedResponse>(created.value) ? "created" : answer_text(created), c.answer)
        << c.config;
  }
  // A read-only memory root refuses changes; a JS-bridge root without a bridge fails its calls.
  SidecarCore core;
  std::vector<ProtocolFrame> before;
  std::int64_t id = 1;
  const auto answer = [&](RequestPayload payload, OwnershipScope scope) {
    return core.answer(RequestFrame{protocol_schema(), id++, std::move(scope), std::move(payload)}, before);
  };
  const OwnershipScope connection{Connection{"connection-1"}}, session{Session{"connection-1", "session-1"}};
  answer(RequestPayload{AuthenticateRequest{"velkor-client", "hostlink-guest", protocol_schema_version, 1}}, connection);
  answer(RequestPayload{OpenSessionRequest{}}, connection);
  // VMs are named in the order they are created, so this read-only root belongs to vm-1 and the
  // JS-bridge root made next to vm-2.
  answer(RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0,
                                        R"({"nativeRoot":{"plugin":{"id":"x"},"readOnly":true}})"}},
         session);
  answer(RequestPayload{CreateVmRequest{
             GuestRuntimeKind::Runtime0,
             R"({"nativeRoot":{"plugin":{"id":"js_bridge","config":{"mountId":"m"}},"readOnly":false}})"}},
         session);
  const OwnershipScope vm1{VmOwnership{"connection-1", "session-1", "vm-1"}},
      vm2{VmOwnership{"connection-1", "session-1", "vm-2"}};
  EXPECT_EQ(answer_text(answer(RequestPayload{GuestFilesystemCallRequest{.operation = Op::Mkdir, .path = "/d"}}, vm1)),
            "[EROFS] EROFS: read-only file system: /d");
  // A VM with a JS-bridge root is created even when there is no bridge to call. The lack shows at
  // the first call, as an ENOSYS and not as "exists false".
  EXPECT_EQ(answer_text(answer(RequestPayload{GuestFilesystemCallRequest{.operation = Op::Exists, .path = "/"}}, vm2)),
            "[ENOSYS] ENOSYS: JS-bridge calls are not made here: exists");
  EXPECT_EQ(answer_text(answer(RequestPayload{ExecuteRequest{.process_id = "proc-1", .command = "ls"}}, vm1)),
            "[ENOSYS] this sidecar runs no guest programs");

  struct Mounts {
    std::vector<MountDescriptor> mounts;
    std::string answer;
  };
  // Paths are compared once resolved: "/a/.." is "/", which the root already holds, and "/b/../a/"
  // is "/a" a second time, whatever its read-only flag says.
  const Mounts refused[] = {
      {{{"data", false, {}}}, R"([invalid_config] mount path "data" is not absolute)"},
      {{{"/a/..", false, {}}}, "[invalid_config] a mount cannot take the place of the root"},
      {{{"/a", false, {}}, {"/b/../a/", true, {}}}, "[invalid_config] mount path /a given twice"},
  };
  for (const Mounts& m : refused) {
    ConfigureVmRequest configure;
    configure.mounts = m.mounts;
    EXPECT_EQ(answer_text(answer(RequestPayload{configure}, vm1)), m.answer);
  }
}

// Answers every JS-bridge call with one result text and writes down each call's arguments.
class ScriptedCaller final : public JsBridgeCaller {
 public:
  explicit ScriptedCaller(Result<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  Result<std::optional<std::string>> call_text(const VmOwnership&, std::string_view, std::string_view operation,
                                               std::string args) override {
    // The arguments are kept as received and not parsed, because the comparison is of bytes: the
    // same JSON with its keys in another order or with other escapes counts as different.
    calls.push_back(fmt::format("{} {}", operation, args));
    return answer_;
  }
  std::vector<std::string> calls;

 private:
  Result<std::optional<std::string>> answer_;
};

// Goes through `call` alone: the content calls as every mount makes them by default.
class ThroughCall final : public FsCalls {
 public:
  // Overrides call and nothing else, so read_file_text and write_file_text are the ones inherited
  // from FsCalls. It keeps a reference, so the BridgeFs has to outlive it.
  explicit ThroughCall(BridgeFs& fs) : fs_(fs) {}
  FsOutcome call(std::string_view operation, const bj::object& args) override { return fs_.call(operation, args); }

 private:
  BridgeFs& fs_;
};

// The prefix keeps an error apart from a file whose content happens to read the same.
std::string text_outcome(const Result<FileText>& r) { return r ? std::string(r->view()) : "error: " + r.error().text(); }

// A JS-bridge mount writes the arguments' text and reads the result's without a JSON value of the
// content; the texts it sends and the results it gives are those of the generic calls, byte for byte.
TEST(BridgeFs, ContentCallsSendAndReadWhatTheGenericCallsWould) {
  const std::optional<std::string> none;
  // Covers answers that a shortcut for plain strings could read differently from a JSON parser: an
  // escape that resolves to "aGk=", white space around the string, a missing closing quote, and 7
  // and null, which are JSON but not strings.
  const Result<std::optional<std::string>> answers[] = {
      std::optional<std::string>(R"("aGk=")"),
      std::optional<std::string>(R"("")"),
      std::optional<std::string>(R"("aGl=")"),            // not canonical: still a string
      std::optional<std::string>(R"("a\u0047k=")"),       // an escape
      std::optional<std::string>(R"( "aGk=" )"),          // white space around it
      std::optional<std::string>("\"" + std::string(200, 'A') + "\""),
      std::optional<std::string>(R"("aGk=)"),             // no JSON
      std::optional<std::string>("7"),
      std::optional<std::string>("null"),
      none,
      fail("ENOENT no such file or directory: /f"),
  };
  const VmOwnership scope{"connection-1", "session-1", "vm-1"};
  for (const auto& answer : answers) {
    const std::string shown = answer ? answer->value_or("none") : answer.error().text();
    // Two callers with the same script, so the calls made in each way are recorded apart and can
    // be compared as whole lists.
    ScriptedCaller fast_caller(answer), generic_caller(answer);
    BridgeFs fast(&fast_caller, scope, "m"), generic_bridge(&generic_caller, scope, "m");
    ThroughCall generic(generic_bridge);
    // No fixed text is expected here: the rule is that both ways agree, for errors as well as for
    // content.
    EXPECT_EQ(text_outcome(fast.read_file_text("/d/f")), text_outcome(generic.read_file_text("/d/f"))) << shown;
    EXPECT_EQ(fast_caller.calls, generic_caller.calls) << shown;
  }

  struct Write {
    std::string path;
    std::string content;
    std::optional<std::uint32_t> mode;
  };
  // The modes cover absent, 0 and larger values, since 0 is a mode and has to be sent, unlike an
  // absent one. The quote, backslash, newline and control byte have to be escaped in the same way
  // by both writers.
  const Write writes[] = {
      {"/f", "aGk=", std::nullopt},
      {"/f", "", 420},
      {"/f", std::string(300, 'A') + "aGk=", 33188},
      {"/f", "aGl=", std::nullopt},                 // not canonical, still plain
      {"/q\"uote\\d", "a\"b\n\x01", 0},             // escapes in both
      {"/f", "\xff\xfe", std::nullopt},             // not UTF-8: replaced, as the writer does
  };
  for (const Write& w : writes) {
    ScriptedCaller fast_caller(none), generic_caller(none);
    BridgeFs fast(&fast_caller, scope, "m"), generic_bridge(&generic_caller, scope, "m");
    ThroughCall generic(generic_bridge);
    EXPECT_EQ(outcome_text(fast.write_file_text(w.path, w.content, w.mode)),
              outcome_text(generic.write_file_text(w.path, w.content, w.mode)));
    // Agreeing outcomes are not enough, as the script answers the same to whatever it is sent;
    // this compares what was sent.
    EXPECT_EQ(fast_caller.calls, generic_caller.calls) << w.path;
  }
  // A result given for writeFile is handed on and not dropped, so "true" comes back here where the
  // rows above give "none".
  ScriptedCaller answered(std::optional<std::string>("true"));
  BridgeFs with_result(&answered, scope, "m");
  EXPECT_EQ(outcome_text(with_result.write_file_text("/f", "", std::nullopt)), "true");

  // Without a caller both content calls fail with an error that names the operation, and the null
  // pointer is not followed.
  BridgeFs unconnected(nullptr, scope, "m");
  EXPECT_EQ(text_outcome(unconnected.read_file_text("/f")), "error: ENOSYS JS-bridge calls are not made here: readFile");
  EXPECT_EQ(outcome_text(unconnected.write_file_text("/f", "", std::nullopt)),
            "ENOSYS JS-bridge calls are not made here: writeFile");
}

}  // namespace
}  // namespace velkor::devkit::test
