// The shell actions through the built library, behind the scriptable sidecar running scripted guest
// programs: the start request, the broadcasts with their exact bytes, input, resizes, closes, the
// deferred wait and the ring of exits, a start the sidecar refuses, and a sleep with a wait pending.

#include "codec/cbor_writer.h"
#include "support/base64.h"
#include "testing/programs_actor.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velkor::testing {
namespace {

using ShellActions = ProgramsActorTest;

// Builds the timeline line of one output broadcast: the event's name, a space, then the hex of a
// CBOR array holding one map. Tests compare whole lines, so the order of the keys counts, shellId
// before data. The bytes travel as base64 inside a "$Uint8Array" pair, which lets output such as
// \xff\xfe that is not UTF-8 be matched exactly.
std::string data_event(std::string_view name, std::string_view shell, std::string_view data) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.map(2);
  w.text("shellId");
  w.text(shell);
  w.text("data");
  w.array(2);
  w.text("$Uint8Array");
  w.text(base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  return std::string(name) + " " + hex(out);
}
// Same shape as the output lines, with the exit code as a CBOR integer in place of the data.
std::string exit_event(std::string_view shell, std::int32_t code) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.map(2);
  w.text("shellId");
  w.text(shell);
  w.text("exitCode");
  // Codes up to 23 take one byte and larger ones more: 4 is written 04, while 143 is written 18
  // 8f.
  w.signed_int(code);
  return "shellExit " + hex(out);
}
// A reply is the bare map, without the one-element array that wraps a broadcast's arguments.
std::string shell_id_reply(std::string_view shell) {
  Bytes out;
  cbor::Writer w(out);
  w.map(1);
  w.text("shellId");
  w.text(shell);
  return hex(out);
}

// The first two "shellData" chunks of a shell, which its `argv` and `request` steps write: the
// program's name alone on its line when it has no arguments, then its start request.
std::string described(const devkit::HostContext& host, std::string_view shell) {
  std::string out;
  int chunks = 0;
  for (const auto& b : host.broadcasts()) {
    // Once two chunks are taken the rest are passed over, so later output of the same shell never
    // reaches the result.
    if (b.name != "shellData" || chunks == 2) continue;
    const Value v = read_item(b.payload);
    const auto& event = array(v).at(0);
    if (text(field(event, "shellId")) != shell) continue;
    out += base64::decode(text(array(field(event, "data")).at(1))).value().view();
    ++chunks;
  }
  return out;
}

TEST_F(ShellActions, OpenShellStartsShAndItsOutputAndExitReachEveryClient) {
  start({"sh: argv; request; out hello; err \\xff\\xfe; flood 300 2; exit 4"});
  const devkit::Reply opened = call("openShell", Array{});
  ASSERT_TRUE(opened.ok) << opened.error;
  EXPECT_EQ(hex(opened.payload), shell_id_reply("shell-1"));
  // The exit is waited for first, because the checks below compare positions in a timeline that
  // must already hold all of this shell's output.
  ASSERT_TRUE(saw(exit_event("shell-1", 4)));
  // The process id is random, so a pattern stands in for it: a version 4 UUID, with 4 opening the
  // third group and one of 8, 9, a or b the fourth. The match covers the whole text, so an extra
  // line or variable would fail it.
  EXPECT_TRUE(std::regex_match(described(actor_->host(), "shell-1"),
                               std::regex("sh\nprocess_id=shell-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"
                                          "cwd=\\(none\\)\nenv=VELKOR_EXEC_TTY=1\n")))
      << described(actor_->host(), "shell-1");
  const std::size_t exit_at = index_of(exit_event("shell-1", 4));
  EXPECT_LT(index_of(data_event("shellData", "shell-1", "hello")), exit_at);
  EXPECT_LT(index_of(data_event("shellStderr", "shell-1", "\xff\xfe")), exit_at);
  // Copied before the second shell opens, so the count below covers shell-1 alone.
  const auto t = actor_->timeline();
  std::size_t last_output = 0, outputs = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (t[i].starts_with("shellData") || t[i].starts_with("shellStderr")) last_output = i, ++outputs;
  // One chunk each from argv, request, out and err, and 300 from the flood, make 304.
  EXPECT_EQ(outputs, 304u);
  EXPECT_LT(last_output, exit_at) << "the exit follows the last output";

  // With a size: COLUMNS and LINES; a key the record does not know is skipped.
  const devkit::Reply sized = call("openShell", Array{Map{{"cols", 80}, {"rows", 24}, {"extra", 1}}});
  ASSERT_TRUE(sized.ok) << sized.error;
  EXPECT_EQ(hex(sized.payload), shell_id_reply("shell-2"));
  ASSERT_TRUE(saw(exit_event("shell-2", 4)));
  // Only the end is compared, since the process id before it differs from run to run.
  EXPECT_TRUE(described(actor_->host(), "shell-2").ends_with("\nenv=COLUMNS=80,LINES=24,VELKOR_EXEC_TTY=1\n"));
}

TEST_F(ShellActions, InputResizeCloseAndTheDeferredWait) {
  start({"cat: echo", "sh: wait-resize; wait-kill"});
  ASSERT_TRUE(call("openShell", Array{Map{{"command", "cat"}}}).ok);
  // f6 is CBOR null, the whole reply of an action that returns nothing.
  EXPECT_EQ(hex(call("writeShell", Array{"shell-1", "hi "}).payload), "f6");
  // "aGkg" is base64 for "hi ", so the text form and the byte form send the same input, and the
  // wait below looks for two equal echoes.
  EXPECT_EQ(hex(call("writeShell", Array{"shell-1", Array{"$Uint8Array", "aGkg"}}).payload), "f6");
  ASSERT_TRUE(actor_->host().wait_until([&](const devkit::HostContext&) {
    const auto t = actor_->timeline();
    return std::count(t.begin(), t.end(), data_event("shellData", "shell-1", "hi ")) == 2;
  }));

  ASSERT_TRUE(call("openShell", Array{}).ok);
  // Sent without waiting for its reply, so that the wait is pending while the resize and the close
  // are made.
  const std::uint64_t wait_id = send("waitShell", Array{"shell-2"});
  EXPECT_EQ(hex(call("resizeShell", Array{"shell-2", 100, 40}).payload), "f6");
  ASSERT_TRUE(saw(data_event("shellData", "shell-2", "resized 100x40\n"))) << "the resize reached the sidecar";
  // A timeout of zero only looks: the program still waits to be killed, so no reply may have come
  // yet.
  EXPECT_FALSE(reply_of(wait_id, std::chrono::milliseconds(0)));
  EXPECT_EQ(hex(call("closeShell", Array{"shell-2"}).payload), "f6");
  // After a close the shell is gone for close, resize and write, yet waitShell still gets its exit
  // code, both for the wait already pending and for one made later.
  EXPECT_EQ(error("closeShell", Array{"shell-2"}), "shell not found: shell-2");
  EXPECT_EQ(error("resizeShell", Array{"shell-2", 1, 1}), "shell not found: shell-2");
  EXPECT_EQ(error("writeShell", Array{"shell-2", "x"}), "shell not found: shell-2");
  const auto waited = reply_of(wait_id);
  ASSERT_TRUE(waited && waited->ok);
  EXPECT_EQ(hex(waited->payload), "188f");  // 143: ended by SIGTERM
  ASSERT_TRUE(saw(exit_event("shell-2", 143)));
  EXPECT_EQ(hex(call("waitShell", Array{"shell-2"}).payload), "188f") << "from the ring";
  EXPECT_EQ(error("waitShell", Array{"shell-9"}), "shell not found: shell-9");
}

TEST_F(ShellActions, AStartTheSidecarRefusesEndsTheShell) {
  start({"sh: reject EACCES denied"});
  ASSERT_TRUE(call("openShell", Array{}).ok);
  // openShell has answered ok although the start is refused, so the refusal shows only in the
  // calls that follow.
  EXPECT_EQ(error("waitShell", Array{"shell-1"}), "shell not found: shell-1") << "answered, not left waiting";
  EXPECT_EQ(error("writeShell", Array{"shell-1", "x"}), "shell not found: shell-1");
}

TEST_F(ShellActions, TheRingKeepsTheLast2048Exits) {
  start({"sh: exit 6"});
  // Shells that run side by side may end in any order: the first is waited for, so that its exit is
  // the ring's oldest.
  ASSERT_TRUE(call("openShell", Array{}).ok);
  ASSERT_EQ(hex(call("waitShell", Array{"shell-1"}).payload), "06");
  // Opens 2048 more shells, 2049 in all, one more than the ring holds, so exactly one exit has to
  // drop out.
  for (int i = 2; i <= 2049; ++i) ASSERT_TRUE(call("openShell", Array{}).ok) << i;
  // Every exit is in the ring before its broadcast goes out.
  ASSERT_TRUE(actor_->host().wait_until([&](const devkit::HostContext&) {
    const auto t = actor_->timeline();
    return std::count_if(t.begin(), t.end(), [](const std::string& line) { return line.starts_with("shellExit "); }) == 2049;
  }));
  // The oldest exit has been pushed out and reads like a shell that never was; shell-2, now the
  // oldest, and shell-2049, the newest, mark both ends of what is kept.
  EXPECT_EQ(error("waitShell", Array{"shell-1"}), "shell not found: shell-1");
  EXPECT_EQ(hex(call("waitShell", Array{"shell-2"}).payload), "06");
  EXPECT_EQ(hex(call("waitShell", Array{"shell-2049"}).payload), "06");
}

TEST_F(ShellActions, ASleepAnswersWhileAWaitIsPendingAndTheNextVmCountsAgain) {
  start({"sh: out up; wait-kill"});
  ASSERT_TRUE(call("openShell", Array{}).ok);
  const std::uint64_t wait_id = send("waitShell", Array{"shell-1"});
  // The output shows that the program is running before the sleep is sent.
  ASSERT_TRUE(saw(data_event("shellData", "shell-1", "up")));
  const auto slept = actor_->reply(actor_->send(KESTRIX_EVENT_SLEEP));
  ASSERT_TRUE(slept && slept->ok);
  ASSERT_TRUE(saw(vm_shutdown("sleep")));
  const devkit::Reply again = call("openShell", Array{});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(hex(again.payload), shell_id_reply("shell-1")) << "a new VM counts from 1";
  EXPECT_FALSE(reply_of(wait_id, std::chrono::milliseconds(0))) << "the pending wait is never answered";
}

TEST_F(ShellActions, ArgumentsThatDoNotFitAreRefused) {
  start({"sh: wait-kill"});
  struct Case {
    std::string action;
    Value args;
    std::string starts;
  };
  // No shell is open yet, and still each case fails on its arguments, not with "shell not found":
  // decoding comes before the lookup. The cases cover a size above 65535, a repeated key, a wrong
  // type, a negative number and missing arguments.
  const Case cases[] = {
      {"openShell", Array{Map{{"cols", 70000}}}, "action args cbor"},
      {"openShell", Array{Map{{"cols", 1}, {"cols", 2}}}, "action args cbor"},
      {"openShell", Array{"sh"}, "action args cbor"},
      {"resizeShell", Array{"shell-1", -1, 2}, "action args cbor"},
      {"resizeShell", Array{"shell-1", 1}, "action args cbor"},
      {"writeShell", Array{"shell-1"}, "action args cbor"},
      {"closeShell", Array{}, "action args cbor"},
      {"waitShell", Array{7}, "action args cbor"},
  };
  for (const auto& c : cases) EXPECT_TRUE(error(c.action, c.args).starts_with(c.starts)) << c.action;
  // 0 and 65535 are the limits of a size and both decode, so the error is now about the unknown
  // shell.
  EXPECT_EQ(error("resizeShell", Array{"none", 0, 65535}), "shell not found: none");
  ASSERT_TRUE(call("openShell", Array{}).ok);
  EXPECT_EQ(hex(call("resizeShell", Array{"shell-1", 0, 65535}).payload), "f6");
  // Input larger than a frame can carry: the write fails, and the actor goes on.
  const std::string huge(16 << 20, 'x');
  EXPECT_TRUE(error("writeShell", Array{"shell-1", huge}).starts_with("transport error: "));
  // The close still succeeds, which shows that the failed write ended neither the shell nor the
  // connection.
  EXPECT_EQ(hex(call("closeShell", Array{"shell-1"}).payload), "f6");
}

}  // namespace
}  // namespace velkor::testing
