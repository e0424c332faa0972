// The file actions through the built library, the devkit sidecar and the devkit host's SQLite: what
// a client writes lands in the actor's storage through the VM, and comes back after a sleep.

#include "support/base64.h"
#include "testing/programs_actor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkor::testing {
namespace {

// Takes text that is already base64, not raw bytes, and builds the two-element pair by which file
// contents are compared: "hello" has to be given as "aGVsbG8=".
Value uint8_array(std::string_view base64) { return Array{"$Uint8Array", std::string(base64)}; }

// Adds two things to the base fixture's ok, error and call: sending argument bytes exactly as
// given, and looking up a line in the host's log.
class FileActions : public ProgramsActorTest {
 protected:
  void SetUp() override { start_with_sidecar(DEV_SIDECAR_PATH); }

  // One call with its argument bytes; the reply.
  devkit::Reply call_bytes(std::string_view name, const Bytes& args) {
    // The bytes go out without passing through enc, so a test can send arguments that are empty or
    // nested too deep. A missing reply only marks the test as failed, since ASSERT cannot be used
    // in a function that returns a value; the caller then gets a default Reply.
    auto reply = actor_->request(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, args.span()));
    EXPECT_TRUE(reply) << name;
    return reply.value_or(devkit::Reply{});
  }
  bool logged(std::string_view line) {
    // Searches all the lines the host holds, and both level and full text must match, so a partial
    // message does not count.
    for (const auto& l : actor_->host().logs())
      if (l.level == 3 && l.text == line) return true;
    return false;
  }
};

TEST_F(FileActions, ArgumentErrorsNameTheBytesAndAreLogged) {
  std::string deep_hex;  // the first 96 of 257 bytes 0x81
  for (int i = 0; i < 96; ++i) deep_hex += "81";
  // In the first case 81 opens a one-element array and 05 is the integer 5, hence "8105". With no
  // bytes the hex part is empty, which leaves two colons in a row.
  const struct {
    Bytes args;
    std::string want;
  } cases[] = {
      {enc(Array{5}), "action args cbor (2 bytes): 8105: " + as_newtype + ": " + from_cbor +
                          ": invalid type: integer `5`, expected a string"},
      {Bytes(), "action args cbor (0 bytes): : " + as_unit + ": " + from_cbor + ": " + length(1, 0)},
      {nested_arrays(257), "action args cbor (259 bytes): " + deep_hex + "…: " + unreadable + ": RecursionLimitExceeded"},
  };
  for (const auto& c : cases) {
    const devkit::Reply r = call_bytes("readFile", c.args);
    // An accepted call stops the test here, because the checks below need an error text.
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want);
    EXPECT_TRUE(logged("velkor action failed: " + r.error)) << r.error;
  }
}

TEST_F(FileActions, ContentInEveryFormIsWrittenAsBytesAndReadBackAsTheUint8ArrayPair) {
  // The numbers are the character codes of "hello", so all four forms stand for the same five
  // bytes and must read back alike.
  const Value forms[] = {
      "hello",
      Bytes(std::string_view("hello")),
      Array{104, 101, 108, 108, 111},
      uint8_array("aGVsbG8="),
  };
  // Each round writes the same path and leaves "hello" in it, which the check of the reply's exact
  // bytes further down relies on.
  for (const Value& content : forms) {
    EXPECT_EQ(ok("writeFile", Array{"/f.txt", content}), Value(Null{})) << cbor::describe(content);
    EXPECT_EQ(ok("readFile", Array{"/f.txt"}), uint8_array("aGVsbG8=")) << cbor::describe(content);
  }
  // CBOR puts lengths up to 23 in the head byte itself; 100 bytes of content, and the 136 base64
  // characters they become, need a longer head in both directions.
  const std::string longer(100, 'z');
  EXPECT_EQ(ok("writeFile", Array{"/long.txt", longer}), Value(Null{}));
  EXPECT_EQ(ok("readFile", Array{"/long.txt"}), uint8_array(base64::encode(Bytes(std::string_view(longer)).span())));
  // The reply's exact bytes: the pair as a two-element array of texts.
  EXPECT_EQ(hex_of(call("readFile", Array{"/f.txt"}).payload.span()), "826b2455696e7438417272617968614756736247383d");
  // 300 does not fit in a byte, so the array is no valid content. Only the end of the message is
  // compared.
  EXPECT_EQ(error("writeFile", Array{"/f.txt", Array{1, 2, 300}}).ends_with(
                "data did not match any variant of untagged enum WriteFileContent"),
            true);
}

TEST_F(FileActions, PathRulesAreErrorsThatAreLogged) {
  // The move case names a source this test never wrote, yet expects the error about the
  // destination: the path rule answers before the missing source does.
  const struct {
    const char* action;
    Value args;
    std::string want;
  } cases[] = {
      {"readFile", Array{"/a//b"}, "Path must be normalized: /a//b"},
      {"readFile", Array{"a"}, "Path must be absolute: a"},
      {"writeFile", Array{"/proc/x", "x"}, "Path is read-only: /proc/x"},
      {"deleteFile", Array{"/etc/velkor"}, "Path is read-only: /etc/velkor"},
      {"move", Array{"/f", "/etc/velkor/f"}, "Path is read-only: /etc/velkor/f"},
      {"readdirEntries", Array{"rel"}, "Path must be absolute: rel"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error(c.action, c.args), c.want) << c.action;
    EXPECT_TRUE(logged("velkor action failed: " + c.want)) << c.want;
  }
  // Asking whether a read-only path exists is no error; the answer is simply false.
  EXPECT_EQ(ok("exists", Array{"/etc/velkor"}), Value(false));
}

TEST_F(FileActions, DirectoriesListingsAndMoves) {
  // Neither folder was made before, so mkdir has to create the missing parent /p as well.
  EXPECT_EQ(ok("mkdir", Array{"/p/q"}), Value(Null{}));
  EXPECT_EQ(ok("writeFile", Array{"/p/q/a.txt", "a"}), Value(Null{}));
  // An existing path is fine for mkdir, a file included.
  EXPECT_EQ(ok("mkdir", Array{"/p/q/a.txt"}), Value(Null{}));
  EXPECT_EQ(ok("mkdir", Array{"/p"}), Value(Null{}));
  EXPECT_EQ(ok("exists", Array{"/p/q"}), Value(true));
  EXPECT_EQ(ok("readdir", Array{"/p"}), Value(Array{"q"}));
  EXPECT_EQ(ok("readdirEntries", Array{"/p"}),
            Value(Array{Map{{"name", "q"}, {"isDirectory", true}, {"isSymbolicLink", false}}}));
  // A missing path and a file both answer null, which keeps them apart from an empty folder's
  // empty list.
  EXPECT_EQ(ok("readdirEntries", Array{"/missing"}), Value(Null{}));
  EXPECT_EQ(ok("readdirEntries", Array{"/p/q/a.txt"}), Value(Null{}));
  // A folder comes before what it holds and has size 0; the file's size is the one byte of "a".
  EXPECT_EQ(ok("readdirRecursive", Array{"/p"}),
            Value(Array{Map{{"path", "/p/q"}, {"type", "directory"}, {"size", 0}},
                        Map{{"path", "/p/q/a.txt"}, {"type", "file"}, {"size", 1}}}));
  const Value stat = ok("stat", Array{"/p/q/a.txt"});
  const auto* fields = stat.get<cbor::Map>();
  ASSERT_NE(fields, nullptr);
  std::vector<std::string> keys;
  for (const auto& entry : *fields) keys.push_back(*entry.key.get<std::string>());
  // The order of the keys is checked too, and the indexes below count in this list: 0 is mode, 1
  // size, 5 isDirectory and 8 mtimeMs.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "size", "blocks", "dev", "rdev", "isDirectory", "isSymbolicLink",
                                            "atimeMs", "mtimeMs", "ctimeMs", "birthtimeMs", "ino", "nlink", "uid", "gid"}));
  // 33188 is octal 100644, a regular file with permissions 644.
  EXPECT_EQ((*fields)[0].value, Value(33188));
  EXPECT_EQ((*fields)[1].value, Value(1));
  EXPECT_EQ((*fields)[5].value, Value(false));
  // The time depends on the clock, so only its kind is checked.
  EXPECT_EQ((*fields)[8].value.kind(), Value::Kind::Float);

  EXPECT_EQ(ok("move", Array{"/p/q", "/p/r"}), Value(Null{}));
  EXPECT_EQ(ok("readFile", Array{"/p/r/a.txt"}), uint8_array("YQ=="));
  EXPECT_EQ(ok("exists", Array{"/p/q"}), Value(false));
}

TEST_F(FileActions, DeleteTakesItsOptionsOrItsShorterForm) {
  // The inner list is wrapped in a Value so that it is one argument of the call, not the argument
  // list itself.
  EXPECT_EQ(ok("writeFiles", Array{Value(Array{Map{{"path", "/d/one"}, {"content", "1"}},
                                        Map{{"path", "/d/sub/two"}, {"content", "2"}}})}),
            Value(Array{Map{{"path", "/d/one"}, {"success", true}}, Map{{"path", "/d/sub/two"}, {"success", true}}}));
  EXPECT_EQ(ok("deleteFile", Array{"/d/one"}), Value(Null{}));  // the shorter form
  EXPECT_EQ(ok("exists", Array{"/d/one"}), Value(false));
  // /d still holds sub/two here, so without recursion it must be refused and stay for the calls
  // below.
  EXPECT_TRUE(error("deleteFile", Array{"/d", Map{{"recursive", false}}}).starts_with("kernel error [ENOTEMPTY]"));
  // The integer 1 is not taken for true: the call fails while its arguments are decoded.
  EXPECT_TRUE(error("deleteFile", Array{"/d", Map{{"recursive", 1}}}).starts_with("action args cbor"));
  EXPECT_EQ(ok("deleteFile", Array{"/d", Map{{"recursive", true}}}), Value(Null{}));
  EXPECT_EQ(ok("exists", Array{"/d/sub/two"}), Value(false));
  EXPECT_EQ(ok("exists", Array{"/d"}), Value(false));
}

TEST_F(FileActions, TheRootIsRefusedBeforeAnythingIsRemoved) {
  ok("writeFiles", Array{Value(Array{Map{{"path", "/d/one"}, {"content", "1"}}, Map{{"path", "/two"}, {"content", "2"}}})});
  // One text per entry with its content in hex, so a changed byte shows as well as a lost row. The
  // fixed order lets two snapshots be compared directly.
  const std::string rows = "SELECT path || ':' || is_directory || ':' || ifnull(hex(content), '') FROM velkor_fs_entries ORDER BY path";
  const std::vector<std::string> before = actor_->host().query_column(rows);
  // Keeps the comparison below from passing on an empty table.
  ASSERT_GE(before.size(), 4u);
  // With recursive false the answer is still EBUSY and not ENOTEMPTY, although the root has
  // entries.
  for (const Value& options : {Value(Map{{"recursive", true}}), Value(Map{{"recursive", false}})}) {
    EXPECT_TRUE(error("deleteFile", Array{"/", options}).starts_with("kernel error [EBUSY]")) << cbor::describe(options);
    EXPECT_EQ(actor_->host().query_column(rows), before);
  }
}

TEST_F(FileActions, BatchesAnswerInInputOrderWithAnErrorPerEntry) {
  EXPECT_EQ(ok("writeFiles", Array{Value(Array{})}), Value(Array{}));
  EXPECT_EQ(ok("readFiles", Array{Value(Array{})}), Value(Array{}));
  // An entry may be a map or a path and content pair. The second one is refused, but the call as a
  // whole succeeds and the third is still written.
  EXPECT_EQ(ok("writeFiles", Array{Value(Array{Map{{"path", "/w/a/b.txt"}, {"content", "b"}},
                                        Array{"/proc/no", "x"},
                                        Map{{"path", "/w/c.bin"}, {"content", uint8_array("AAE=")}}})}),
            Value(Array{Map{{"path", "/w/a/b.txt"}, {"success", true}},
                        Map{{"path", "/proc/no"}, {"success", false}, {"error", "Path is read-only: /proc/no"}},
                        Map{{"path", "/w/c.bin"}, {"success", true}}}));
  // The order differs from that of the writes, and failures stand between successes, so a result
  // at the wrong index would show.
  const Value read = ok("readFiles", Array{Value(Array{"/w/c.bin", "rel", "/w/none", "/w/a/b.txt"})});
  const auto* listed = read.get<cbor::Array>();
  ASSERT_NE(listed, nullptr);
  const auto& results = *listed;
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0], Value(Map{{"path", "/w/c.bin"}, {"content", uint8_array("AAE=")}}));
  EXPECT_EQ(results[1], Value(Map{{"path", "rel"}, {"error", "Path must be absolute: rel"}}));
  // The refusal names its code once.
  EXPECT_EQ(results[2], Value(Map{{"path", "/w/none"}, {"error", "ENOENT: no such file or directory: /w/none"}}));
  EXPECT_EQ(results[3], Value(Map{{"path", "/w/a/b.txt"}, {"content", uint8_array("Yg==")}}));
}

TEST_F(FileActions, FilesOutliveTheVm) {
  EXPECT_EQ(ok("writeFile", Array{"/keep.txt", "kept"}), Value(Null{}));
  ASSERT_TRUE(actor_->sleep());
  EXPECT_EQ(ok("readFile", Array{"/keep.txt"}), uint8_array("a2VwdA=="));
  // The first boot serves the write and the second the read after the sleep; exactly two show that
  // the content came from storage and not from a VM that had kept running.
  std::size_t boots = 0;
  for (const auto& b : actor_->host().broadcasts()) boots += b.name == "vmBooted";
  EXPECT_EQ(boots, 2u);
}

}  // namespace
}  // namespace velkor::testing
