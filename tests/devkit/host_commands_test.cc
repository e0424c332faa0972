// The devkit host's command language: values kept by "=> V" and named as $V, "action&" and its late
// replies, "answer-permission", the waits' bounds, the raw form of its lines and the commands its
// help lists; the text rules alone (devkit/host/commands.h), then velkor-dev-host itself driving a
// plug-in of the tests' own (echo_plugin.cc), which answers at once, later, or by broadcasting, so
// that everything it prints can be foreseen.
#include "devkit/dev_host.h"
#include "devkit/host/commands.h"

#include "codec/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkor::devkit::test {
namespace {

// Tests the command language at two levels. The first tests call substitute, keeping and
// permission_asked directly on tables of texts. The others start a host through DevHost with a
// list of commands, read the JSON lines it prints and ask for the exit status once the output has
// been read. Expected lines are compared whole and in order, ids included, so a command inserted
// in the middle of a list can shift the ids of those after it. Each test starts its own host, so
// no kept value or pending reply passes from one test to another.
boost::json::value json_of(std::string_view text) { return json::parse(text).value(); }

TEST(HostCommands, ValuesGoIntoLaterArgumentsAsJsonOrInsideStringsAsText) {
  const Values values = {{"s", json_of(R"("s1")")},
                         {"o", json_of(R"({"a":[1,"x\""]})")},
                         {"n", json_of("7")},
                         {"q", json_of(R"("say \"hi\"")")},
                         {"l", json_of(R"({"link":{"token":"t-1"}})")}};
  struct Case {
    std::string text, read;
  };
  // Inside a string a value that is not text is written as JSON and then escaped once more: $o
  // holds {"a":[1,"x\""]}, so "$o" reads "{\"a\":[1,\"x\\\"\"]}". Text goes in without its own
  // quotes. "$$" gives a single $ and starts no name, so "$$s" reads "$s" and not "s1".
  const Case cases[] = {
      {R"([$s, "$s", "id: $s!"])", R"(["s1", "s1", "id: s1!"])"},
      {R"([$o, "$o"])", R"([{"a":[1,"x\""]}, "{\"a\":[1,\"x\\\"\"]}"])"},
      {R"([$n, "$n", $n1])", ""},  // $n1 is another name
      {R"(["$q", $q])", R"(["say \"hi\"", "say \"hi\""])"},
      {R"(["\"$s\"", "a\\", $s])", R"(["\"s1\"", "a\\", "s1"])"},  // escapes inside strings, and their end
      {R"(["$$s", $$, "$", $ s, "$1"])", R"(["$s", $, "$", $ s, "$1"])"},
      {"once", "once"},
      {"$s", R"("s1")"},
      {R"([$o.a, "/p/$o.a/x", $s.])", R"([[1,"x\""], "/p/[1,\"x\\\"\"]/x", "s1".])"},  // a field; "." before no name stays
      {R"(["$l.link.token/"])", R"(["t-1/"])"},
      {"", ""},
  };
  for (const Case& c : cases) {
    const auto read = substitute(c.text, values);
    // An empty read marks a case that must fail, except for the empty text, which does read as
    // empty. The one failing case has $n1: the name is taken as far as it goes, so n1 is looked
    // up, and not n with a 1 after it.
    if (c.read.empty() && !c.text.empty()) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().text(), "no value named n1");
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.read) << c.text;
  }
  // A path fails at an object without the field, at a text, which has no fields at all, and at the
  // second step of a longer path: link is found in l, port is not.
  for (const char* missing : {"[$o.b]", "[$s.length]", "[$l.link.port]"}) {
    const auto read = substitute(missing, values);
    ASSERT_FALSE(read) << missing;
    EXPECT_TRUE(read.error().text().find(" has no field ") != std::string::npos) << read.error().text();
  }
}

TEST(HostCommands, ATrailingArrowNamesWhereTheReplyIsKept) {
  struct Case {
    std::string args, rest;
    std::optional<std::string> name;
  };
  // The arrow counts only at the end, at the start of the text or after a blank, and followed by
  // one name that does not begin with a digit. When any of this fails, the whole text stays as the
  // arguments, arrow included, and no name is given.
  const Case cases[] = {
      {R"( ["x"] => sid )", R"(["x"])", "sid"},
      {"=> v", "", "v"},
      {R"(["a => b"])", R"(["a => b"])", std::nullopt},
      {R"(["x"]=> v)", R"(["x"]=> v)", std::nullopt},  // the arrow stands apart
      {R"(["x"] => 1v)", R"(["x"] => 1v)", std::nullopt},
      {R"(["x"] => a b)", R"(["x"] => a b)", std::nullopt},
      {R"(["x"])", R"(["x"])", std::nullopt},
  };
  for (const Case& c : cases) {
    const Keeping kept = keeping(c.args);
    EXPECT_EQ(kept.args, c.rest) << c.args;
    EXPECT_EQ(kept.name, c.name) << c.args;
  }
}

TEST(HostCommands, APermissionRequestNamesItsSessionAndItsPermission) {
  // The pair is session first, then permission, although the request comes first in the JSON.
  const auto asked = permission_asked(json_of(R"([{"request":{"description":"d","permissionId":"p1"},"sessionId":"s1"}])"));
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, (std::pair<std::string, std::string>{"s1", "p1"}));
  // In turn: no request, a sessionId that is a number, an object where the array of arguments
  // belongs, an empty array, and a request that is a text. All give the same message, ending with
  // the payload as it was read.
  for (const char* bad : {R"([{"sessionId":"s1"}])", R"([{"request":{"permissionId":"p"},"sessionId":1}])", R"({"sessionId":"s1"})",
                          "[]", R"([{"request":"p","sessionId":"s1"}])"})
    EXPECT_EQ(permission_asked(json_of(bad)).error().text(),
              "a permissionRequest without a text sessionId and request.permissionId: " + json::write(json_of(bad)))
        << bad;
}

// velkor-dev-host with the echo plug-in, `options` and `commands`.
std::vector<std::string> echo_host(std::vector<std::string> commands, std::vector<std::string> options = {}) {
  // Each command is a single element, blanks and quotes included, so no shell quoting comes into
  // it. Options are placed ahead of the commands.
  std::vector<std::string> args = {"--plugin", ECHO_PLUGIN_PATH};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), commands.begin(), commands.end());
  return args;
}

TEST(HostCommands, HelpListsEveryCommandWithItsArgumentsOnALineOfItsOwn) {
  DevHost host({"--help"});
  std::vector<std::string> listed;
  // Indented lines above the "Commands" heading are passed over. The flag is never cleared, so a
  // later section indented by two blanks would be counted as commands too.
  bool commands = false;
  while (const auto text = host.line()) {
    if (text->starts_with("Commands")) commands = true;
    // Exactly two blanks begin a command; three or more continue the description of the one above.
    if (!commands || !text->starts_with("  ") || text->starts_with("   ")) continue;
    // The search starts after the indentation, which would otherwise match itself. The first
    // double blank ends the syntax: in "  sleep  text" it is found at 7, and substr(2, 5) gives
    // "sleep". Single blanks within the syntax are therefore harmless.
    const std::size_t gap = text->find("  ", 2);
    ASSERT_NE(gap, std::string::npos) << "no description: " << *text;
    EXPECT_LE(text->size(), 100U) << *text;
    listed.push_back(text->substr(2, gap - 2));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"action NAME [JSON-ARGS]", "action NAME [JSON-ARGS] => V",
                                              "action& NAME [JSON-ARGS]", "answer-permission REPLY", "http METHOD URI",
                                              "event KIND", "sleep", "destroy", "cancel", "grace", "end",
                                              "wait-http N", "wait-limit SECONDS"}));
  EXPECT_EQ(host.exit_status(), 0);
}

TEST(HostCommands, RawLinesCarryEachItemsBytesAndItsDiagnosticNotationInItsOwnOrder) {
  DevHost host(echo_host({R"(action echo [{"b":1,"a":[2,"x"]}, 1.5])", R"(action cast:note [{"z":null,"y":true}])",
                          "action nothing", "sleep"},
                         {"--raw"}));
  // "cbor" and "diag" keep b before a and z before y as they were sent, while "value" and
  // "payload" are printed with sorted keys. A null reply still has bytes, unlike the empty one
  // that sleep gets.
  EXPECT_EQ(host.rest({"reply", "broadcast"}),
            (std::vector<std::string>{
                R"({"cbor":"82a2616201616182026178f93e00","diag":"[{\"b\": 1, \"a\": [2, \"x\"]}, 1.5]","id":1,)"
                R"("ok":true,"type":"reply","value":[{"a":[2,"x"],"b":1},1.5]})",
                R"({"cbor":"81a2617af66179f5","diag":"[{\"z\": null, \"y\": true}]","name":"note",)"
                R"("payload":[{"y":true,"z":null}],"type":"broadcast"})",
                R"({"cbor":"f6","diag":"null","id":2,"ok":true,"type":"reply","value":null})",
                R"({"error":"no action nothing","id":3,"ok":false,"type":"reply"})",  // no item
                R"({"cbor":"","diag":"","id":4,"ok":true,"type":"reply","value":null})",  // no bytes
            }));
  // A reply with "ok":false does not by itself change the exit status.
  EXPECT_EQ(host.exit_status(), 0);
}

TEST(HostCommands, EachWaitIsBoundedAndWhatComesLaterIsPrintedWhenItComes) {
  // Actor 1 waits --wait's 0.5 s, actor 2 the 0.25 s of its own wait-limit; answer-permission's wait
  // for a question and the end's wait for an action&'s reply are bounded alike.
  const auto start = std::chrono::steady_clock::now();
  DevHost host(echo_host({R"(action later ["x"])", "@2 wait-limit 0.25", R"(@2 action later ["y"])",
                          R"(action later ["z"])", "action release", "@2 action release", "answer-permission once",
                          R"(@2 action& later ["w"])"},
                         {"--actors", "2", "--wait", "0.5"}));
  // Ids are counted per actor, and wait-limit uses none. A reply that comes after its timeout
  // still carries the id of its action. Release answers the newest waiting action first, z before
  // x, then itself, and only for its own actor: y stays pending until actor 2 releases.
  EXPECT_EQ(host.rest({"reply", "timeout", "error"}),
            (std::vector<std::string>{
                R"({"actor":1,"id":1,"type":"timeout","waitedSeconds":0.5})",
                R"({"actor":2,"id":1,"type":"timeout","waitedSeconds":0.25})",
                R"({"actor":1,"id":2,"type":"timeout","waitedSeconds":0.5})",
                R"({"actor":1,"id":2,"ok":true,"type":"reply","value":["z"]})",
                R"({"actor":1,"id":1,"ok":true,"type":"reply","value":["x"]})",
                R"({"actor":1,"id":3,"ok":true,"type":"reply","value":null})",
                R"({"actor":2,"id":1,"ok":true,"type":"reply","value":["y"]})",
                R"({"actor":2,"id":2,"ok":true,"type":"reply","value":null})",
                R"({"actor":1,"command":"answer-permission once","error":"no permissionRequest came","type":"error"})",
                R"({"actor":2,"id":3,"type":"timeout","waitedSeconds":0.25})",
            }));
  EXPECT_EQ(host.exit_status(), 2);
  // Five waits run out one after another: 0.5 for x, 0.25 for y, 0.5 for z, 0.5 for the question
  // and 0.25 for w, 2.0 s in all. There is no upper bound, so a slow machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << "each wait lasts its bound";

  // NaN needs a case of its own, since every ordered comparison with it is false and a plain range
  // check can let it through.
  for (const char* wait : {"0", "-1", "nan", "inf", "1e9", "soon", ""}) {
    DevHost refused(echo_host({}, {"--wait", wait}));
    // The refusal must come before an abi line is printed, so nothing is left to read.
    EXPECT_EQ(refused.rest({"abi"}), std::vector<std::string>{}) << wait;
    EXPECT_NE(refused.exit_status(), 0) << wait;
  }
}

TEST(HostCommands, RepliesAreKeptLateRepliesPrintedAsTheyComeAndPermissionQuestionsAnswered) {
  // Both texts are used in the commands and again in the expected broadcasts, so their keys must
  // stay in the sorted order in which the host prints them. The second has no description, which
  // an answer does not need.
  const std::string p1 = R"({"request":{"description":"d","permissionId":"p1"},"sessionId":"s1"})";
  const std::string p2 = R"({"request":{"permissionId":"p2"},"sessionId":"s1"})";
  DevHost host(echo_host({
      R"(action first ["s1"] => sid)",
      R"(action echo [$sid, "$sid", "id: $sid", "$$sid"])",
      R"(action first [{"a":[1,"x"]}] => o)",
      R"(action echo [$o, "$o"])",
      R"(action& later ["one"])",
      R"(action& later ["two"])",
      R"(action echo ["meanwhile"])",
      "action release",
      "action cast:permissionRequest [" + p1 + "]",
      "action cast:permissionRequest [" + p2 + "]",
      "answer-permission once",
      R"(answer-permission "always")",
      R"(action& later ["last"])",
      "action& release",  // the host waits for both replies before it ends
  }));
  // Replies 5 and 6 stay pending while 7 is answered; release then brings 6 before 5. Both
  // questions are asked before either is answered, and the answers take them oldest first: once
  // goes to p1, always to p2. The reply word may be bare or quoted, and each answer uses an id
  // like an action.
  EXPECT_EQ(host.rest({"reply", "sent", "broadcast", "error", "timeout"}),
            (std::vector<std::string>{
                R"({"id":1,"ok":true,"type":"reply","value":"s1"})",
                R"({"id":2,"ok":true,"type":"reply","value":["s1","s1","id: s1","$sid"]})",
                R"({"id":3,"ok":true,"type":"reply","value":{"a":[1,"x"]}})",
                R"({"id":4,"ok":true,"type":"reply","value":[{"a":[1,"x"]},"{\"a\":[1,\"x\"]}"]})",
                R"({"id":5,"kind":0,"reply":"later","type":"sent"})",
                R"({"id":6,"kind":0,"reply":"later","type":"sent"})",
                R"({"id":7,"ok":true,"type":"reply","value":["meanwhile"]})",
                R"({"id":6,"ok":true,"type":"reply","value":["two"]})",
                R"({"id":5,"ok":true,"type":"reply","value":["one"]})",
                R"({"id":8,"ok":true,"type":"reply","value":null})",
                R"({"name":"permissionRequest","payload":[)" + p1 + R"(],"type":"broadcast"})",
                R"({"id":9,"ok":true,"type":"reply","value":null})",
                R"({"name":"permissionRequest","payload":[)" + p2 + R"(],"type":"broadcast"})",
                R"({"id":10,"ok":true,"type":"reply","value":null})",
                R"({"id":11,"ok":true,"type":"reply","value":["s1","p1","once"]})",
                R"({"id":12,"ok":true,"type":"reply","value":["s1","p2","always"]})",
                R"({"id":13,"kind":0,"reply":"later","type":"sent"})",
                R"({"id":14,"kind":0,"reply":"later","type":"sent"})",
                R"({"id":13,"ok":true,"type":"reply","value":["last"]})",
                R"({"id":14,"ok":true,"type":"reply","value":null})",
            }));
  EXPECT_EQ(host.exit_status(), 0);
}

TEST(HostCommands, WhatCannotBeDoneIsAnErrorLineAndTheExitSaysSo) {
  DevHost host(echo_host({
      R"(action echo [$nobody])",
      R"(action& echo [] => x)",
      "action nothing [] => x",
      R"(action echo [$x])",  // nothing was kept
      R"(action cast:permissionRequest ["what"])",
      "answer-permission once",
      "answer-permission",
      "wait-limit 0",
      "wait-limit 1e9",
      "wait-limit 1 s",
      "wait-limit",
  }));
  const std::string asked = R"({"name":"permissionRequest","payload":["what"],"type":"broadcast"})";
  // A command refused before it is sent uses no id, so the first reply has id 1 although two
  // commands went before it. A failed action with an arrow gives two lines, its reply and an
  // error, and keeps nothing, which is why $x is unknown afterwards. The number for wait-limit
  // must be the whole argument: "1 s" is refused. The host goes on to the next command after each
  // error.
  EXPECT_EQ(host.rest({"reply", "sent", "broadcast", "error"}),
            (std::vector<std::string>{
                R"({"command":"action echo [$nobody]","error":"no value named nobody","type":"error"})",
                R"({"command":"action& echo [] => x","error":"action& keeps no reply: use action NAME ARGS => V","type":"error"})",
                R"({"error":"no action nothing","id":1,"ok":false,"type":"reply"})",
                R"({"command":"action nothing [] => x","error":"the reply to keep is an error: no action nothing","type":"error"})",
                R"({"command":"action echo [$x]","error":"no value named x","type":"error"})",
                asked,
                R"({"id":2,"ok":true,"type":"reply","value":null})",
                R"({"command":"answer-permission once","error":"a permissionRequest without a text sessionId and request.permissionId: [\"what\"]","type":"error"})",
                R"({"command":"answer-permission","error":"answer-permission needs a reply","type":"error"})",
                R"({"command":"wait-limit 0","error":"wait-limit needs a number of seconds above 0, at most 86400","type":"error"})",
                R"({"command":"wait-limit 1e9","error":"wait-limit needs a number of seconds above 0, at most 86400","type":"error"})",
                R"({"command":"wait-limit 1 s","error":"wait-limit needs a number of seconds above 0, at most 86400","type":"error"})",
                R"({"command":"wait-limit","error":"wait-limit needs a number of seconds above 0, at most 86400","type":"error"})",
            }));
  // No wait runs out here, so error lines are enough for status 2.
  EXPECT_EQ(host.exit_status(), 2);
}

}  // namespace
}  // namespace velkor::devkit::test
