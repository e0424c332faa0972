// The VM client's file operations against a scripted sidecar: the path rules, the exact requests
// each operation sends, how answers and refusals become results, and the batches.
#include "client/guest_fs.h"
#include "client/velkor.h"

#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/base64.h"
#include "testing/scripted_sidecar.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

using namespace velkor::sidecar;
using Op = GuestFilesystemOperation;
using velkor::testing::ScriptedSidecar;

// The writable check adds the read-only roots to the safe check, so a path that fails the first
// fails the second with the same text. One trailing slash is accepted, but an empty, "." or ".."
// component is not. The roots match by whole components: "/proc/1/status" lies under "/proc",
// while "/process" and "/etc/velkorx" merely share its letters.
TEST(GuestPaths, SafeAndWritableRules) {
  struct Case {
    std::string path;
    std::string safe;      // "" when the path passes the safe check
    std::string writable;  // "" when the path passes the writable check
  };
  const std::string not_normalized = "Path must be normalized: ";
  const Case cases[] = {
      {"/", "", ""},
      {"/a", "", ""},
      {"/a/b", "", ""},
      {"/a/", "", ""},
      {"", "Path must be absolute: ", "Path must be absolute: "},
      {"a/b", "Path must be absolute: a/b", "Path must be absolute: a/b"},
      {"//", not_normalized + "//", not_normalized + "//"},
      {"/a//b", not_normalized + "/a//b", not_normalized + "/a//b"},
      {"/a//", not_normalized + "/a//", not_normalized + "/a//"},
      {"/a/./b", not_normalized + "/a/./b", not_normalized + "/a/./b"},
      {"/./a", not_normalized + "/./a", not_normalized + "/./a"},
      {"/a/../b", not_normalized + "/a/../b", not_normalized + "/a/../b"},
      {"/..", not_normalized + "/..", not_normalized + "/.."},
      {"/a/.", not_normalized + "/a/.", not_normalized + "/a/."},
      {"/proc", "", "Path is read-only: /proc"},
      {"/proc/1/status", "", "Path is read-only: /proc/1/status"},
      {"/etc/velkor", "", "Path is read-only: /etc/velkor"},
      {"/etc/velkor/x", "", "Path is read-only: /etc/velkor/x"},
      {"/process", "", ""},
      {"/proc2", "", ""},
      {"/etc/velkorx", "", ""},
      {"/etc", "", ""},
  };
  const auto text = [](const Result<void>& r) { return r ? std::string() : r.error().text(); };
  for (const auto& c : cases) {
    EXPECT_EQ(text(assert_safe_absolute_path(c.path)), c.safe) << c.path;
    EXPECT_EQ(text(assert_writable_absolute_path(c.path)), c.writable) << c.path;
  }
  const auto kind = assert_writable_absolute_path("/proc");
  ASSERT_NE(ClientError::from(kind.error()), nullptr);
  EXPECT_TRUE(std::holds_alternative<client_error::PathReadOnly>(ClientError::from(kind.error())->kind()));
  // The root already ends in a slash, so none is added. Plain joining would give "//a", whose
  // empty component the path rules refuse.
  EXPECT_EQ(join_child("/", "a"), "/a");
  EXPECT_EQ(join_child("/a", "b"), "/a/b");
}

// A guest with a few directories and files, answering the way a sidecar would; `answer` can take a
// request over. Every request it receives is written down in a short form.
class GuestFsTest : public ::testing::Test {
 protected:
  // The number 7 given to ScriptedVm comes back in the connection, session and VM names that serve
  // compares. Frames other than guest filesystem calls keep the answer they came with. Each test
  // starts with the directories "/" and "/a" and one file of two bytes.
  void SetUp() override {
    env_ = std::make_unique<velkor::testing::ScriptedVm>("guest-fs", 7);
    sidecar_ = &env_->sidecar();
    sidecar_->set_rewrite([this](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
      if (const auto* call = std::get_if<GuestFilesystemCallRequest>(&request.payload.value))
        out = {devkit::answer_frame(request, serve(request.ownership, *call))};
    });
    vm_ = env_->vm();
    dirs_ = {"/", "/a"};
    files_ = {{"/a/f.txt", "hi"}};
  }
  // vm_ lets go of its handle before env_ and the sidecar in it are destroyed; sidecar_ is
  // dangling from then on.
  void TearDown() override {
    vm_ = Velkor();
    env_.reset();
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return env_->run(std::move(task));
  }
  // Takes the lines and empties the list. A test can therefore call it just to forget what its
  // preparation sent, and an empty result means nothing was sent since the last call.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return std::exchange(requests_, {});
  }

  static ResponsePayload result(GuestFilesystemResultResponse r) { return ResponsePayload{std::move(r)}; }
  static ResponsePayload refused(std::string code, std::string message) {
    return ResponsePayload{RejectedResponse{std::move(code), std::move(message)}};
  }
  // The size of 2 for files agrees with the "hi" that the fixture stores, not with whatever a test
  // writes later.
  static GuestFilesystemStat stat_of(bool directory) {
    GuestFilesystemStat s{};
    s.mode = directory ? 16877 : 33188;
    s.is_directory = directory;
    s.size = directory ? 0 : 2;
    s.mtime_ms = 1'700'000'000'123;
    s.nlink = 1;
    return s;
  }

  // Writes the request down, lets answer_ take it over, and otherwise answers from dirs_ and
  // files_. The mutex is held to the end, so an answer_ must not call requests(), which locks it
  // too.
  ResponsePayload serve(const OwnershipScope& scope, const GuestFilesystemCallRequest& call) {
    std::lock_guard lock(mutex_);
    // A wrong owner marks the line instead of failing here, so any test that compares its request
    // lines also checks the scope without saying so.
    const auto* vm = std::get_if<VmOwnership>(&scope.value);
    std::string line = std::string(codec::enum_name(call.operation)) + " " + call.path;
    if (vm == nullptr || vm->connection_id != "connection-7" || vm->session_id != "session-7" || vm->vm_id != "vm-7")
      line += " (wrong scope)";
    // Optional parts appear in this fixed order and leave no trace when unset, for example "Move
    // /a -> /b" or "WriteFile /a/b aGVsbG8= Base64". The wanted lines in the tests depend on the
    // order.
    if (call.destination_path) line += " -> " + *call.destination_path;
    if (call.content) line += " " + *call.content;
    if (call.encoding) line += " " + std::string(codec::enum_name(*call.encoding));
    if (call.recursive) line += " recursive";
    if (call.max_depth) line += fmt::format(" depth {}", *call.max_depth);
    // The line is stored before any answer is chosen, so refused requests and those answered by
    // answer_ are counted as well.
    requests_.push_back(line);
    // Returning nullopt from answer_ passes the request on to the built-in guest below, so a test
    // can override one path or operation and keep the rest.
    if (answer_)
      if (auto mine = answer_(call)) return std::move(*mine);
    GuestFilesystemResultResponse r;
    r.operation = call.operation;
    r.path = call.path;
    const bool is_dir = dirs_.contains(call.path), is_file = files_.contains(call.path);
    switch (call.operation) {
      case Op::Exists: r.exists = is_dir || is_file; break;
      case Op::CreateDir:
        // Making a directory that exists is an error here, so a mkdirp that sent CreateDir without
        // asking first would fail its test.
        if (is_dir || is_file) return refused("EEXIST", "EEXIST file exists: " + call.path);
        dirs_.insert(call.path);
        break;
      // The content is stored as it was sent, base64 text included, and no parent is asked for.
      // Tests of writes therefore compare the request lines and do not read the file back.
      case Op::WriteFile: files_[call.path] = call.content.value_or(""); break;
      case Op::ReadFile:
        if (!is_file) return refused("ENOENT", "ENOENT no such file or directory: " + call.path);
        // Reads are answered in base64, so the client has to decode even plain text: "hi" travels
        // as "aGk=".
        r.content = base64::encode(Bytes(std::string_view(files_[call.path])).span());
        r.encoding = ContentEncoding::Base64;
        break;
      case Op::Stat:
      case Op::Lstat:
        if (!is_dir && !is_file) return refused("ENOENT", "ENOENT no such file or directory: " + call.path);
        r.stat = stat_of(is_dir);
        break;
      case Op::ReadDir:
        if (!is_dir) return refused(is_file ? "ENOTDIR" : "ENOENT", "listing " + call.path);
        r.entries.emplace();
        // The two dot entries are there on purpose for the callers: a plain listing must keep them
        // and a typed one must drop them.
        for (const char* name : {".", ".."}) r.entries->push_back({name, call.path, true, false, 0});
        // The slash in the prefix keeps "/ab" out of a listing of "/a". Files alone are listed,
        // not subdirectories, and their order is that of the map's sorted keys.
        for (const auto& [path, _] : files_)
          if (path.starts_with(call.path + "/")) r.entries->push_back({path.substr(call.path.size() + 1), path, false, false, 2});
        break;
      // Move, Remove and the rest succeed without changing dirs_ or files_, so a moved path is
      // still found under its old name afterwards.
      default: break;
    }
    return result(std::move(r));
  }

  std::unique_ptr<velkor::testing::ScriptedVm> env_;
  ScriptedSidecar* sidecar_ = nullptr;
  Velkor vm_;
  std::mutex mutex_;
  // Guarded by mutex_: serve appends while a call is answered and requests() empties it.
  std::vector<std::string> requests_;
  std::set<std::string> dirs_;
  std::map<std::string, std::string> files_;
  std::function<std::optional<ResponsePayload>(const GuestFilesystemCallRequest&)> answer_;
};

TEST_F(GuestFsTest, MkdirpAsksForEveryLevelAndMakesOnlyTheMissingOnes) {
  // The root has no level to ask about, so mkdirp succeeds without a request.
  EXPECT_TRUE(run(client::GuestFs(vm_).mkdirp("/")));
  EXPECT_EQ(requests(), std::vector<std::string>{});

  // Levels are asked from the top down, and each missing one is made before the next is looked at.
  // "/a" exists, so a single CreateDir follows for "/a/b".
  EXPECT_TRUE(run(client::GuestFs(vm_).mkdirp("/a/b")));
  EXPECT_EQ(requests(), (std::vector<std::string>{"Exists /a", "Exists /a/b", "CreateDir /a/b"}));

  // A level that exists as a file is left alone; the next write will fail, not this.
  EXPECT_TRUE(run(client::GuestFs(vm_).mkdirp("/a/f.txt")));
  EXPECT_EQ(requests(), (std::vector<std::string>{"Exists /a", "Exists /a/f.txt"}));

  // Without the recursive flag nothing is asked first; the one CreateDir goes out, and whether the
  // parent exists is for the sidecar to say.
  EXPECT_TRUE(run(client::GuestFs(vm_).mkdir("/a/c", false)));
  EXPECT_EQ(requests(), std::vector<std::string>{"CreateDir /a/c"});

  // The whole path is checked before the first level is asked about, so not even an Exists for
  // "/proc" is sent.
  const auto refused = run(client::GuestFs(vm_).mkdirp("/proc/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Path is read-only: /proc/x");
  EXPECT_EQ(requests(), std::vector<std::string>{});
}

TEST_F(GuestFsTest, WritesSendTextAsItIsAndBytesAsBase64) {
  // The type held by FileContent decides the form, not the bytes in it. The same "hello" goes out
  // as it is with no encoding named when it is a string, and as "aGVsbG8=" with Base64 named when
  // it is bytes.
  EXPECT_TRUE(run(client::GuestFs(vm_).write_file("/a/t", FileContent(std::string("hello")))));
  EXPECT_TRUE(run(client::GuestFs(vm_).write_file("/a/b", FileContent(SharedBytes(Bytes(std::string_view("hello")))))));
  // No parent is made for a single write.
  EXPECT_TRUE(run(client::GuestFs(vm_).write_file("/new/x", FileContent(std::string("x")))));
  // Longer than a string holds in place: the text is exactly the encoding.
  EXPECT_TRUE(run(client::GuestFs(vm_).write_file("/a/l", FileContent(SharedBytes(Bytes(std::string_view("write the demo, twice!")))))));
  // The 22 bytes of the last write make eight groups of four, 32 symbols, the last two of them
  // padding. A stray or missing character at the end of the text would show here.
  EXPECT_EQ(requests(), (std::vector<std::string>{"WriteFile /a/t hello", "WriteFile /a/b aGVsbG8= Base64",
                                                  "WriteFile /new/x x",
                                                  "WriteFile /a/l d3JpdGUgdGhlIGRlbW8sIHR3aWNlIQ== Base64"}));
}

TEST_F(GuestFsTest, ReadsDecodeTheAnswerAndTheirBase64FormIsItsEncodingOrTheSameFailure) {
  const auto bytes = run(client::GuestFs(vm_).read_file("/a/f.txt"));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->view(), "hi");
  // Forgets the read above, because the count at the end of the test covers the table alone.
  requests();

  struct Case {
    GuestFilesystemResultResponse answer;
    std::string want;  // the bytes, or the error text
  };
  const auto answer = [](std::optional<std::string> content, std::optional<ContentEncoding> encoding) {
    GuestFilesystemResultResponse r;
    r.content = std::move(content);
    r.encoding = encoding;
    return r;
  };
  // Content without an encoding is taken as plain text, just like Utf8. Empty content is an empty
  // file, while absent content is an error. Padding must end the text, so the "=" at offset 3 of
  // "aGk=aGk=" is refused. The two long cases show that offsets count from the start of the whole
  // text: 96 symbols give 72 zero bytes, and the "*" two places further on is reported at 98.
  const Case cases[] = {
      {answer("plain", std::nullopt), "plain"},
      {answer("utf-8", ContentEncoding::Utf8), "utf-8"},
      {answer("aGk=", ContentEncoding::Base64), "hi"},
      {answer("aGk", ContentEncoding::Base64), "decoding base64 file content: Invalid input length: 3"},
      {answer("aGl=", ContentEncoding::Base64), "decoding base64 file content: Invalid last symbol 108, offset 2."},
      {answer("YR==", ContentEncoding::Base64), "decoding base64 file content: Invalid last symbol 82, offset 1."},
      {answer("aGk=aGk=", ContentEncoding::Base64), "decoding base64 file content: Invalid symbol 61, offset 3."},
      {answer("", ContentEncoding::Base64), ""},
      {answer(std::string(96, 'A') + "aGk=", ContentEncoding::Base64), std::string(72, '\0') + "hi"},
      {answer(std::string(96, 'A') + "aG*=", ContentEncoding::Base64),
       "decoding base64 file content: Invalid symbol 42, offset 98."},
      {answer(std::nullopt, std::nullopt), "sidecar returned no file content for /z"},
  };
  for (const auto& c : cases) {
    answer_ = [&](const GuestFilesystemCallRequest&) { return std::optional(result(c.answer)); };
    const auto r = run(client::GuestFs(vm_).read_file("/z"));
    EXPECT_EQ(r ? std::string(r->view()) : r.error().text(), c.want);
    // The base64 form passes canonical text on as it came and refuses everything the decoding refuses.
    const auto text = run(client::GuestFs(vm_).read_file_base64("/z"));
    // The wanted text is derived from the byte form: its encoding on success, the very same error
    // on failure. Plain answers are covered too, so "plain" has to come back encoded.
    const std::string want_text = r ? base64::encode(r->span()) : r.error().text();
    EXPECT_EQ(text ? text->str() : text.error().text(), want_text) << (c.answer.content ? *c.answer.content : "none");
  }
  EXPECT_EQ(run(client::GuestFs(vm_).read_file_base64("z")).error().text(), run(client::GuestFs(vm_).read_file("z")).error().text());
  // Two reads for each of the 11 cases make 22 lines; the two calls with the relative path "z" add
  // none.
  EXPECT_EQ(requests().size(), 2 * std::size(cases)) << "a relative path is refused before anything is sent";
}

TEST_F(GuestFsTest, AnswersBecomeResultsAndRefusalsKernelErrors) {
  // "/bare" stands for an answer with all its optional fields left out and "/odd" for one of the
  // wrong kind; other paths go to the built-in guest.
  answer_ = [](const GuestFilesystemCallRequest& call) -> std::optional<ResponsePayload> {
    GuestFilesystemResultResponse empty;
    if (call.path == "/bare") return result(empty);  // no exists, no entries, no stat
    if (call.path == "/odd") return ResponsePayload{VmDisposedResponse{"vm-9"}};
    return std::nullopt;
  };
  // Absent fields are not treated alike: a missing exists means false and missing entries mean an
  // empty list, but a missing stat is an error.
  EXPECT_EQ(run(client::GuestFs(vm_).exists("/bare")).value(), false);
  EXPECT_EQ(run(client::GuestFs(vm_).exists("/a")).value(), true);
  EXPECT_EQ(run(client::GuestFs(vm_).readdir("/bare")).value(), std::vector<std::string>{});
  EXPECT_EQ(run(client::GuestFs(vm_).stat("/bare")).error().text(), "stat response missing stat payload");
  EXPECT_EQ(run(client::GuestFs(vm_).exists("/odd")).error().text(),
            "unexpected response to guest filesystem call: VmDisposedResponse(VmDisposedResponse { vm_id: \"vm-9\" })");

  const auto stat = run(client::GuestFs(vm_).stat("/a/f.txt"));
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->mode, 33188u);
  // The time is compared as a floating-point number. It lies far below 2 to the 53rd, so a double
  // holds it to the millisecond and an exact comparison works.
  EXPECT_EQ(stat->mtime_ms, 1'700'000'000'123.0);

  const auto missing = run(client::GuestFs(vm_).stat("/nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "kernel error [ENOENT]: ENOENT no such file or directory: /nowhere");
  const ClientError* kernel = ClientError::from(missing.error());
  ASSERT_NE(kernel, nullptr);
  EXPECT_TRUE(std::holds_alternative<client_error::Kernel>(kernel->kind()));

  // Plain listings keep what the sidecar sends; typed ones drop "." and ".." and ask about each name.
  requests();
  EXPECT_EQ(run(client::GuestFs(vm_).readdir("/a")).value(), (std::vector<std::string>{".", "..", "f.txt"}));
  // The dot names are dropped before the types are asked for, which is why the one Lstat is for
  // "/a/f.txt". Asking for "/a/." would break the path rules, as "." is not a normalized
  // component.
  const auto typed = run(client::GuestFs(vm_).acp_read_dir_with_types("/a"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed, (std::vector<VirtualDirEntry>{{"f.txt", false, false}}));
  EXPECT_EQ(requests(), (std::vector<std::string>{"ReadDir /a", "ReadDir /a", "Lstat /a/f.txt"}));
  // The listing still comes from the built-in guest and just the Lstat loses its payload. One
  // entry without a stat fails the whole listing; the entry is not skipped.
  answer_ = [](const GuestFilesystemCallRequest& call) -> std::optional<ResponsePayload> {
    if (call.operation == Op::Lstat) return result({});
    return std::nullopt;
  };
  EXPECT_EQ(run(client::GuestFs(vm_).acp_read_dir_with_types("/a")).error().text(), "lstat response missing stat payload");
}

TEST_F(GuestFsTest, MovesAndRemovesCheckEveryPathFirst) {
  // The fixture does not carry out the move, so the later removals do not depend on it. The
  // recursive flag shows in the line when set and is absent otherwise.
  EXPECT_TRUE(run(client::GuestFs(vm_).move_path("/a", "/b")));
  EXPECT_TRUE(run(client::GuestFs(vm_).remove_path("/b", true)));
  EXPECT_TRUE(run(client::GuestFs(vm_).remove_path("/c", false)));
  EXPECT_EQ(requests(), (std::vector<std::string>{"Move /a -> /b", "Remove /b recursive", "Remove /c"}));

  // With both paths read-only the source is the one reported. The next call has a good source and
  // a bad target, and the final list shows that no Move went out for either, so both ends are
  // checked before sending.
  EXPECT_EQ(run(client::GuestFs(vm_).move_path("/proc/x", "/etc/velkor")).error().text(), "Path is read-only: /proc/x");
  EXPECT_EQ(run(client::GuestFs(vm_).move_path("/a", "b")).error().text(), "Path must be absolute: b");
  EXPECT_EQ(run(client::GuestFs(vm_).remove_path("/etc/velkor", false)).error().text(), "Path is read-only: /etc/velkor");
  EXPECT_EQ(run(client::GuestFs(vm_).exists("/etc/velkor")).value(), false);  // reads there are the sidecar's to answer
  EXPECT_EQ(requests(), std::vector<std::string>{"Exists /etc/velkor"});
}

TEST_F(GuestFsTest, RecursiveListingsPruneExcludedDirectories) {
  // The whole list is given flat, as one answer for the tree, and it still holds the excluded
  // names. What is missing from the result was therefore taken out by the client.
  answer_ = [](const GuestFilesystemCallRequest&) -> std::optional<ResponsePayload> {
    GuestFilesystemResultResponse r;
    r.entries = std::vector<GuestDirEntry>{
        {"lib", "/p/lib", true, false, 0},      {"x.js", "/p/lib/x.js", false, false, 3},
        {"deep", "/p/lib/deep", true, false, 0}, {"lib2", "/p/lib2", true, false, 0},
        {"y.js", "/p/lib2/y.js", false, false, 4}, {"keep", "/p/keep", false, false, 5},
        {"link", "/p/link", true, true, 0},      {"skip", "/p/skip", false, false, 6},
    };
    return result(std::move(r));
  };
  // Excluding "lib" removes the directory and what lies below it, "/p/lib/x.js" and "/p/lib/deep",
  // but not "/p/lib2", whose path merely begins with the same letters. "skip" is a file and goes
  // as well, so the names are not limited to directories. An entry marked both directory and
  // symlink is listed as a symlink.
  const auto listed = run(client::GuestFs(vm_).readdir_recursive("/p", {.exclude = {"lib", "skip"}, .max_depth = 2}));
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<DirEntry>{{"/p/lib2", DirEntryType::Directory, 0},
                                            {"/p/lib2/y.js", DirEntryType::File, 4},
                                            {"/p/keep", DirEntryType::File, 5},
                                            {"/p/link", DirEntryType::Symlink, 0}}));
  EXPECT_EQ(requests(), std::vector<std::string>{"ReadDirRecursive /p depth 2"});
}

TEST_F(GuestFsTest, BatchesGiveOneResultPerInputInOrder) {
  // An empty batch gives an empty result and sends nothing.
  EXPECT_TRUE(run(client::GuestFs(vm_).read_files({})).empty());
  EXPECT_TRUE(run(client::GuestFs(vm_).write_files({})).empty());
  EXPECT_EQ(requests(), std::vector<std::string>{});

  answer_ = [](const GuestFilesystemCallRequest& call) -> std::optional<ResponsePayload> {
    if (call.path == "/coded") return refused("ENOENT", "ENOENT: no such file, open '/coded'");
    if (call.path == "/plain") return refused("ENOENT", "no such file");
    return std::nullopt;
  };
  // A failed entry does not stop those after it, and each result keeps its place and path.
  // Refusals use the batch wording: "/coded" already begins with its code and stays as it is,
  // "/plain" gets "ENOENT: " in front, and neither shows the "kernel error [...]" form of single
  // calls.
  const auto read = run(client::GuestFs(vm_).read_files({"/a/f.txt", "rel", "/coded", "/plain"}));
  EXPECT_EQ(read, (std::vector<BatchReadResult>{
                      {"/a/f.txt", Bytes(std::string_view("hi")), std::nullopt},
                      {"rel", std::nullopt, "Path must be absolute: rel"},
                      {"/coded", std::nullopt, "ENOENT: no such file, open '/coded'"},
                      {"/plain", std::nullopt, "ENOENT: no such file"},
                  }));
  requests();

  std::vector<BatchWriteEntry> entries;
  entries.push_back({"/a/b/c.txt", FileContent(SharedBytes(Bytes(std::string_view("c"))))});
  // The refused entry sits between two good ones, so the result shows that the batch goes on past
  // it.
  entries.push_back({"/proc/x", FileContent(std::string("x"))});
  entries.push_back({"/top.txt", FileContent(std::string("t"))});
  const auto written = run(client::GuestFs(vm_).write_files(std::move(entries)));
  EXPECT_EQ(written, (std::vector<BatchWriteResult>{{"/a/b/c.txt", true, std::nullopt},
                                                    {"/proc/x", false, "Path is read-only: /proc/x"},
                                                    {"/top.txt", true, std::nullopt}}));
  // Unlike a single write, a batch makes the missing parents first, through the same Exists and
  // CreateDir steps as mkdirp. "/proc/x" is refused before its parent is looked at and leaves no
  // line. The parent of "/top.txt" is the root, which needs no request.
  EXPECT_EQ(requests(), (std::vector<std::string>{"Exists /a", "Exists /a/b", "CreateDir /a/b",
                                                  "WriteFile /a/b/c.txt Yw== Base64", "WriteFile /top.txt t"}));
}

TEST_F(GuestFsTest, AClosedTransportFailsEveryCallAndEveryBatchEntry) {
  // The sidecar is dead before the first call, so none of the calls below can get an answer.
  sidecar_->die();
  const auto failed = run(client::GuestFs(vm_).exists("/a"));
  ASSERT_FALSE(failed);
  // The context is the outermost link of the chain and the transport's own failure follows it,
  // which is why text() shows both.
  EXPECT_EQ(failed.error().chain().front(), "guest filesystem call failed");
  EXPECT_TRUE(failed.error().text().starts_with("guest filesystem call failed: sidecar error: sidecar transport "))
      << failed.error().text();
  // No ClientError is found in this chain, so a caller can tell a dead transport from a refusal by
  // the sidecar, which gives a Kernel error.
  EXPECT_EQ(ClientError::from(failed.error()), nullptr);
  // The batch entry carries the outermost context alone, without the transport's text behind it. A
  // caller that needs the cause has to make a single call and read its whole error.
  EXPECT_EQ(run(client::GuestFs(vm_).read_files({"/a/f.txt"})),
            (std::vector<BatchReadResult>{{"/a/f.txt", std::nullopt, "guest filesystem call failed"}}));
}

}  // namespace
}  // namespace velkor::client
