// The process actions through the built library, behind the scriptable sidecar running scripted guest
// programs: replies and broadcasts with their exact bytes, the deferred wait, the registry's bound,
// exec's capture and command lines, the process table and its forest.

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "codec/cbor_writer.h"
#include "support/base64.h"
#include "testing/cbor_shape.h"
#include "testing/programs_actor.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace velkor::testing {
namespace {

// The broadcast payloads, written out by hand: one-element arrays of the event's map.
std::string output_event(std::uint32_t pid, std::string_view stream, std::string_view data) {
  // The events are compared as hex, so the order of the entries and the counts given to array and
  // map must match the library's bytes exactly. The result has the form of a timeline line: event
  // name, space, payload in hex.
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.map(3);
  w.text("pid");
  w.unsigned_int(pid);
  w.text("stream");
  w.text(stream);
  w.text("data");
  w.array(2);
  w.text("$Uint8Array");
  w.text(base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  return "processOutput " + hex(out);
}
// Built like output_event, but the code goes through signed_int, since an exit code may be
// negative. For pid 1000000 and code 3 the payload is 81 a2, then "pid" and 1a000f4240, then
// "exitCode" and 03.
std::string exit_event(std::uint32_t pid, std::int32_t code) {
  Bytes out;
  cbor::Writer w(out);
  w.array(1);
  w.map(2);
  w.text("pid");
  w.unsigned_int(pid);
  w.text("exitCode");
  w.signed_int(code);
  return "processExit " + hex(out);
}

using ProcessActions = ProgramsActorTest;

// Only the random part of the id is left open, in the form of a version 4 UUID; the pid inside it
// is fixed. The test uses regex_match, so the whole text must fit and the environment must be
// empty.
const std::regex kFirstWireId("process_id=proc-1000000-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n"
                              "cwd=/workspace\nenv=\n");

TEST_F(ProcessActions, SpawnAnswersItsPidAndItsOutputAndExitReachEveryClient) {
  // The request step prints the process id, cwd and env that the start request carried. The
  // doubled backslashes leave \xff\xfe for the script to turn into two bytes that are not valid
  // UTF-8, so the output must pass through as raw bytes.
  start({"greet: request; out hello; err \\xff\\xfe; flood 1000 3; exit 3"});
  const devkit::Reply spawned = call("spawn", Array{"greet", Array{"a"}});
  ASSERT_TRUE(spawned.ok) << spawned.error;
  EXPECT_EQ(hex(spawned.payload), "a163706964" "1a000f4240");  // {"pid": 1000000}
  // Waiting for the exit first lets the checks below read a finished timeline, because the exit
  // comes after all of the output.
  ASSERT_TRUE(saw(exit_event(1'000'000, 3)));

  // The start request named the first wire id and "/workspace".
  std::string described;
  // Only the first output broadcast is kept, which is the one from the request step at the head of
  // the script.
  for (const auto& b : actor_->host().broadcasts()) {
    if (b.name != "processOutput") continue;
    const Value v = read_item(b.payload);
    const auto& data = array(field(array(v).at(0), "data"));
    if (described.empty()) described = std::string(base64::decode(text(data.at(1))).value().view());
  }
  EXPECT_TRUE(std::regex_match(described, kFirstWireId)) << described;
  // Every chunk as it came, one broadcast each, and the exit after all of them.
  const auto t = actor_->timeline();
  const std::size_t exit_at = index_of(exit_event(1'000'000, 3));
  EXPECT_LT(index_of(output_event(1'000'000, "stdout", "hello")), exit_at);
  EXPECT_LT(index_of(output_event(1'000'000, "stderr", "\xff\xfe")), exit_at);
  std::size_t floods = 0, last_output = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!t[i].starts_with("processOutput")) continue;
    last_output = i;
    // A flood chunk is known by its length alone. The two stderr bytes must be excluded by value:
    // two bytes and three bytes both take four base64 characters, and "stderr" is as long as
    // "stdout", so that event has the same length.
    floods += t[i].size() == output_event(1'000'000, "stdout", "aaa").size() && t[i] != output_event(1'000'000, "stderr", "\xff\xfe");
  }
  EXPECT_EQ(floods, 1000u) << "fewer than a broadcast holds: none lost, none merged";
  EXPECT_LT(last_output, exit_at) << "the exit follows the last output";
  EXPECT_EQ(std::count_if(t.begin(), t.end(), [](const std::string& l) { return l.starts_with("processExit"); }), 1);

  const devkit::Reply info = call("getProcess", Array{1'000'000});
  // The process has exited and is still on record: f4 is running = false, 03 the exit code. The
  // comparison stops at 1b, the head of an eight-byte integer, so the start time itself is not
  // pinned.
  ASSERT_TRUE(info.ok);
  // {"pid", "command", "args", "running", "exitCode", "startedAt"} in this order.
  EXPECT_TRUE(hex(info.payload).starts_with("a6" "63706964" "1a000f4240" "67636f6d6d616e64" "656772656574" "6461726773" "816161"
                                            "6772756e6e696e67" "f4" "68" "65786974436f6465" "03" "69" "737461727465644174" "1b"))
      << hex(info.payload);
  EXPECT_EQ(array(ok("listProcesses", Array{"ignored"})).size(), 1u);
}

TEST_F(ProcessActions, WaitProcessIsAnsweredLaterAfterTheOutputBeforeTheExit) {
  start({"cat: echo; exit 0", "broken: reject EACCES denied"});
  ASSERT_TRUE(call("spawn", Array{"cat", Array{}}).ok);
  // send returns the request's id without waiting for the answer. A blocking call would never
  // return here, as cat exits only once its stdin is closed further down.
  const std::uint64_t wait_id = send("waitProcess", Array{1'000'000});
  // Later calls are served while the wait is pending.
  EXPECT_EQ(hex(call("writeProcessStdin", Array{1'000'000, "hi "}).payload), "f6");
  // "aGkg" is base64 for "hi ", the same three bytes as the text written before it, which is why
  // the count below expects two equal broadcasts.
  EXPECT_EQ(hex(call("writeProcessStdin", Array{1'000'000, Array{"$Uint8Array", "aGkg"}}).payload), "f6");
  EXPECT_FALSE(reply_of(wait_id, std::chrono::milliseconds(0)));
  EXPECT_EQ(hex(call("closeProcessStdin", Array{1'000'000}).payload), "f6");
  const auto waited = reply_of(wait_id);
  ASSERT_TRUE(waited && waited->ok);
  EXPECT_EQ(hex(waited->payload), "00");
  // Both chunks were broadcast before the wait's reply went out.
  const std::size_t reply_at = index_of(fmt::format("#{} ok 00", wait_id));
  EXPECT_LT(index_of(output_event(1'000'000, "stdout", "hi ")), reply_at);
  const auto seen = actor_->timeline();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), output_event(1'000'000, "stdout", "hi ")), 2);
  // At once after the exit; an unknown pid from the deferred task.
  EXPECT_EQ(hex(call("waitProcess", Array{1'000'000}).payload), "00");
  EXPECT_EQ(error("waitProcess", Array{999}), "Process not found: 999");
  EXPECT_EQ(hex(call("killProcess", Array{1'000'000}).payload), "f6") << "after the exit: accepted, nothing sent";

  // A process that cannot start: its pid, its error text on stderr, then exit code 1.
  const devkit::Reply broken = call("spawn", Array{"broken", Array{}});
  // The spawn itself succeeds, and the failure to start is reported only through the events of the
  // new pid.
  ASSERT_TRUE(broken.ok);
  ASSERT_TRUE(saw(exit_event(1'000'001, 1)));
  EXPECT_LT(index_of(output_event(1'000'001, "stderr", "kernel error [EACCES]: denied\n")), index_of(exit_event(1'000'001, 1)));
}

TEST_F(ProcessActions, TheRegistryLimitAndItsPruning) {
  start({"sleeper: wait-kill"});
  // These take the pids 1000000 to 1001023 and all stay alive, so no entry can be dropped to make
  // room.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(call("spawn", Array{"sleeper", Array{}}).ok) << i;
  EXPECT_EQ(error("spawn", Array{"sleeper", Array{}}),
            "sidecar error: process registry limit exceeded: at most 1024 processes can be tracked per VM");
  EXPECT_EQ(hex(call("stopProcess", Array{1'000'005}).payload), "f6");
  // The exit has to be seen before the next spawn, because that spawn needs an exited process to
  // drop.
  ASSERT_TRUE(saw(exit_event(1'000'005, 143)));
  // The refused spawn used up no pid: 1000000 + 1024 = 1001024.
  EXPECT_EQ(hex(call("spawn", Array{"sleeper", Array{}}).payload), "a163706964" "1a000f4640");  // 1001024
  EXPECT_EQ(error("getProcess", Array{1'000'005}), "Process not found: 1000005");
}

TEST_F(ProcessActions, ExecCapturesResolvesAndFailsAsItShould) {
  // The sh program prints its arguments, which shows when a command line went to the shell. The
  // big program writes 2 * 8388608 = 16777216 bytes, exactly the limit, and the single x takes it
  // over. It then waits to be killed, so the error cannot come from its exit.
  start({"sh: argv; exit 0", "prog: argv; err warn; exit 2", "where: request; exit 0", "big: flood 2 8388608; out x; wait-kill",
         "doomed: out x; die"});
  EXPECT_EQ(ok("exec", Array{"echo hi; ls"}), (Value(Map{{"exitCode", 0}, {"stdout", "sh\n-c\necho hi; ls\n"}, {"stderr", ""}})));
  EXPECT_EQ(text(field(ok("exec", Array{"export A=1"}), "stdout")), "sh\n-c\nexport A=1\n") << "a builtin goes to the shell";
  // A plain line is split at its spaces and run without the shell. An exit code other than zero is
  // still a successful reply.
  EXPECT_EQ(ok("exec", Array{"prog one two", Null{}}),
            (Value(Map{{"exitCode", 2}, {"stdout", "prog\none\ntwo\n"}, {"stderr", "warn"}})));
  const auto where = [&](const Value& options) {
    const std::string out = text(field(ok("exec", Array{"where", options}), "stdout"));
    // The first line holds the process id, which differs from run to run, so only cwd and env are
    // compared.
    return out.substr(out.find('\n') + 1);  // past the process id
  };
  EXPECT_EQ(where(Map{{"cwd", "/tmp"}}), "cwd=/tmp\nenv=\n");
  // The variables are given as B, A and arrive sorted by name.
  EXPECT_EQ(where(Map{{"env", Map{{"B", "2"}, {"A", "1"}}}}), "cwd=/workspace\nenv=A=1,B=2\n");
  // The options are also accepted as an array, and an empty map with a null gives the defaults.
  EXPECT_EQ(where(Array{Map{}, Null{}}), "cwd=/workspace\nenv=\n");
  EXPECT_EQ(error("exec", Array{"big"}), "sidecar error: exec stdout capture is 16777217 bytes, limit is 16777216");
  EXPECT_EQ(error("exec", Array{" "}), "exec: command must not be empty");
  EXPECT_EQ(error("exec", Array{"doomed"}), "sidecar error: exec: event stream closed before process exit");
}

TEST_F(ProcessActions, TheProcessTableMergesTheSnapshotAndTheTreeLeavesOutCycles) {
  // A row gives pid, parent pid, status and command. Pid 4000 is the spawned program's own pid
  // inside the VM.
  start({"tree: row 50 1 running init; row 51 50 stopped child; row 60 61 running loop-a; row 61 60 running loop-b; "
         "row 70 70 running self; row 4001 4000 exited kid; out ready; wait-kill"});
  ASSERT_TRUE(call("spawn", Array{"tree", Array{"-v"}}).ok);
  ASSERT_TRUE(saw(output_event(1'000'000, "stdout", "ready"))) << "the rows are in the table once it says so";
  // The table: every row, sorted by pid, ours under its local pid, the kid's parent mapped to it.
  const Value table = ok("allProcesses", Array{});
  std::vector<std::string> rows;
  for (const auto& v : array(table))
    rows.push_back(fmt::format("{}<{} {} {}", integer(field(v, "pid")), integer(field(v, "ppid")), text(field(v, "status")),
                               text(field(v, "command"))));
  // The stopped child is reported as running, and parent 4000 has become 1000000. Row 50 names
  // parent 1, which has no row, so it becomes a root in the forest below.
  EXPECT_EQ(rows, (std::vector<std::string>{"50<1 running init", "51<50 running child", "60<61 running loop-a",
                                            "61<60 running loop-b", "70<70 running self", "4001<1000000 exited kid",
                                            "1000000<1 running tree"}));
  // The forest: roots in pid order; the cycle and the self-parented row are nowhere.
  const devkit::Reply tree = call("processTree", Array{"ignored"});
  ASSERT_TRUE(tree.ok) << tree.error;
  const auto shape = cbor_shape(tree.payload.span());
  EXPECT_TRUE(shape.whole);
  // Seven rows less 60, 61 and 70 leave four nodes, in two trees of two levels.
  EXPECT_EQ(shape.maps, 4u);
  EXPECT_EQ(shape.depth, 2u);
  const Value forest = read_item(tree.payload);
  const auto& roots = array(forest);
  ASSERT_EQ(roots.size(), 2u);
  const auto pid_of = [](const Value& node) { return integer(field(node, "pid")); };
  // The lambda returns a copy of the array, so a reference to one of its elements is valid only
  // within the same full expression.
  const auto children_of = [](const Value& node) { return array(field(node, "children")); };
  EXPECT_EQ(pid_of(roots[0]), 50);
  EXPECT_EQ(pid_of(children_of(roots[0]).at(0)), 51);
  EXPECT_EQ(pid_of(roots[1]), 1'000'000);
  EXPECT_EQ(pid_of(children_of(roots[1]).at(0)), 4001);
}

TEST_F(ProcessActions, AChainOfAHundredThousandProcessesIsAnsweredWhole) {
  std::string steps;
  // Each row names the pid before it as its parent; pid 1 names 0, which has no row, and so heads
  // the chain.
  for (int pid = 1; pid <= 100'000; ++pid) steps += fmt::format("row {} {} running c; ", pid, pid - 1);
  start({"chain: " + steps + "out ready; wait-kill"});
  ASSERT_TRUE(call("spawn", Array{"chain", Array{}}).ok);
  ASSERT_TRUE(saw(output_event(1'000'000, "stdout", "ready")));
  const devkit::Reply tree = call("processTree", Array{});
  ASSERT_TRUE(tree.ok) << tree.error;
  const auto shape = cbor_shape(tree.payload.span());
  EXPECT_TRUE(shape.whole);
  EXPECT_EQ(shape.maps, 100'001u) << "the chain and the spawned process";
  // Each process in the chain nests one level deeper, while the spawned process adds a map but no
  // level.
  EXPECT_EQ(shape.depth, 100'000u);
}

TEST_F(ProcessActions, ArgumentsThatDoNotFitAreRefusedWithTheDecodersWords) {
  start({});
  struct Case {
    std::string action;
    Value args;
    std::string starts;
  };
  // The error quotes the encoded argument array: {"x"} is 81 61 78, three bytes. Only the start is
  // compared, which leaves the decoder's own wording open. 1 << 32 is one more than a 32-bit pid
  // can hold, and 300 does not fit in a byte.
  const Case cases[] = {
      {"getProcess", Array{"x"}, "action args cbor (3 bytes): 816178: "},
      {"getProcess", Array{-1}, "action args cbor (2 bytes): 8120: "},
      {"killProcess", Array{std::uint64_t{1} << 32}, "action args cbor (10 bytes): 811b0000000100000000: "},
      {"spawn", Array{"cmd"}, "action args cbor (5 bytes): 8163636d64: "},
      {"writeProcessStdin", Array{1, Array{1, 2, 300}}, "action args cbor"},
      {"exec", Array{}, "action args cbor (1 bytes): 80: "},
  };
  for (const auto& c : cases) EXPECT_TRUE(error(c.action, c.args).starts_with(c.starts)) << c.action;
  // Content in each of its forms decodes; the pid is what is wrong.
  for (const Value& data : {Value("text"), Value(Bytes(std::string_view("bytes"))), Value(Array{104, 105}),
                            Value(Array{"$Uint8Array", "aGk="})})
    EXPECT_EQ(error("writeProcessStdin", Array{7, data}), "Process not found: 7");
  // A megabyte of command line goes to the sidecar as it is.
  const std::string huge(1 << 20, 'x');
  // The line has no space, so all of it is one program name, and the error must repeat it uncut.
  EXPECT_EQ(error("exec", Array{huge}), "exec: Execute request failed: kernel error [ENOENT]: no such program: " + huge);
  EXPECT_EQ(error("writeProcessStdin", Array{1, "x"}), "Process not found: 1");
  // This is the largest 32-bit value: it decodes, and fails only at the lookup.
  EXPECT_EQ(error("closeProcessStdin", Array{4'294'967'295u}), "Process not found: 4294967295");
}

}  // namespace
}  // namespace velkor::testing
