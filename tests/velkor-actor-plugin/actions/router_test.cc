// The router over a table of test handlers: matching, decoding with the shorter forms, replies and
// their log lines, deferred replies and the action state.

#include "velkor-actor-plugin/actions/router.h"

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/argument_bytes.h"
#include "testing/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace velkor::actions::test {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;
using devkit::HostContext;
using velkor::testing::hex;
using runtime::Task;

// What the handlers saw, for the test to look at.
struct Seen {
  std::optional<std::tuple<std::string, std::optional<ExecActionOptions>>> exec;
  std::optional<std::optional<OpenShellActionOptions>> open_shell;
  int list_mounts = 0;
};
Seen g_seen;
runtime::CancellationToken g_exited;  // "the shell exited", for the waiting action
std::int32_t g_exit_code = 0;

Task<Result<std::string>> read_file(ActionContext, std::string path) { co_return "content of " + path; }
Task<Result<void>> exec(ActionContext, std::string command, std::optional<ExecActionOptions> options) {
  g_seen.exec.emplace(command, options);
  co_return Result<void>{};
}
Task<Result<void>> spawn(ActionContext, std::string, std::vector<std::string>, std::optional<SpawnActionOptions>) {
  co_return Result<void>{};
}
Task<Result<void>> open_shell(ActionContext, std::optional<OpenShellActionOptions> options) {
  g_seen.open_shell.emplace(options);
  co_return Result<void>{};
}
Task<Result<bool>> list_mounts(ActionContext) {
  ++g_seen.list_mounts;
  co_return true;
}
Task<Result<ExitCode>> exit_code(ActionContext) { co_return ExitCode{-2}; }
Task<Result<void>> fails(ActionContext, std::string) { co_return fail(Error("inner").context("middle").context("outer")); }

struct Unencodable {};
void velkor_json_compat(cbor::JsonCompatWriter& w, const Unencodable&) { w.fail(Error("no form").context("outer")); }
Task<Result<Unencodable>> bad_reply(ActionContext) { co_return Unencodable{}; }

Task<Result<ExitCode>> wait_for_exit() {
  co_await g_exited.cancelled();
  co_return ExitCode{g_exit_code};
}
Task<void> wait_shell(ActionContext cx, std::string) {
  reply_when_done(cx, wait_for_exit());
  co_return;
}

constexpr auto awaited = ReplyTiming::Awaited;
constexpr auto at_once = ReplyTiming::AtOnce;
using Text = std::string;
inline constexpr auto kTestActions = std::make_tuple(
    action<Args<Text>>("readFile", awaited).handled_by(&read_file),
    action<Args<Text, std::optional<ExecActionOptions>>, Args<Text>>("exec", awaited).handled_by(&exec),
    action<Args<Text, std::vector<Text>, std::optional<SpawnActionOptions>>, Args<Text, std::vector<Text>>>(
        "spawn", at_once)
        .handled_by(&spawn),
    action<Args<std::optional<OpenShellActionOptions>>, Args<>>("openShell", at_once).handled_by(&open_shell),
    action<Unread>("listMounts", at_once).handled_by(&list_mounts),
    action<Args<Text>>("waitShell", ReplyTiming::Deferred).handled_by(&wait_shell),
    action<Args<Text>>("stat", awaited),  // not built
    action<Args<Text>>("fails", awaited).handled_by(&fails),
    action<Unread>("exitCode", at_once).handled_by(&exit_code),
    action<Unread>("badReply", at_once).handled_by(&bad_reply));
using TestRouter = Router<kTestActions>;

using velkor::testing::enc;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "router"}));
    g_seen = {};
    g_exited = {};
  }
  void TearDown() override {
    vars_.clear();
    rt_->shutdown();
    ctx_.reset();
    EXPECT_EQ(host_.imbalance(), "");
  }

  // Dispatches one call on the actor's loop, to its end; the reply id counts up from 1.
  void call(std::string name, Bytes args) {
    const std::uint64_t id = ++last_id_;
    auto joined = runtime::block_on(rt_->loop(1), [](std::string n, Bytes a, ActionContext cx) -> Task<void> {
      co_await TestRouter::dispatch(std::move(n), SharedBytes(std::move(a)), cx);
    }(std::move(name), std::move(args), ActionContext{id, *ctx_, vm_, config_, vars_}));
    ASSERT_TRUE(joined.completed());
  }
  std::optional<devkit::Reply> reply(std::uint64_t id) {
    std::optional<devkit::Reply> found;
    for (const auto& r : host_.replies())
      if (r.id == id) found = r;
    return found;
  }
  std::string error_of(std::uint64_t id) {
    auto r = reply(id);
    return r && !r->ok ? r->error : "(no error reply)";
  }
  std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto& l : host_.logs()) out.push_back(l.text);
    return out;
  }

  std::unique_ptr<runtime::Runtime> rt_;
  HostContext host_{{.migration_gate = false}};
  ActorHostApi table_ = host_.table();
  std::optional<plugin::HostCtx> ctx_{std::in_place, table_};
  client::Velkor vm_;
  plugin::VelkorConfigJson config_;
  Vars vars_;
  std::uint64_t last_id_ = 0;
};

using velkor::testing::as_args;
using velkor::testing::as_newtype;
using velkor::testing::as_unit;
using velkor::testing::from_cbor;

TEST_F(RouterTest, NamesMatchExactlyAndTheRestIsNotImplementedWithoutALogLine) {
  const std::string names[] = {"ReadFile", "readFile ", "readFiles", "readfile", "", "abcdefghijklmno", "stat"};
  for (const auto& name : names) call(name, hex("ff1c"));
  for (std::uint64_t id = 1; id <= std::size(names); ++id)
    EXPECT_EQ(error_of(id), "velkor action not implemented yet: " + names[id - 1]);
  EXPECT_TRUE(host_.logs().empty());

  call("readFile", enc(Array{"/a"}));
  auto ok = reply(last_id_);
  ASSERT_TRUE(ok && ok->ok);
  EXPECT_EQ(cbor::read(ok->payload.span())->value, Value("content of /a"));
  EXPECT_TRUE(TestRouter::find("readFile") && !TestRouter::find("readFilex"));
}

TEST_F(RouterTest, DecodingErrorsAreRepliedWithTheirWholeChainAndLogged) {
  call("readFile", hex("8105"));
  const std::string bad_type = "action args cbor (2 bytes): 8105: " + as_newtype + ": " + from_cbor +
                               ": invalid type: integer `5`, expected a string";
  EXPECT_EQ(error_of(1), bad_type);
  call("readFile", Bytes());
  const std::string empty = "action args cbor (0 bytes): : " + as_unit + ": " + from_cbor +
                            ": expected tuple action payload with 1 elements, got 0";
  EXPECT_EQ(error_of(2), empty);
  call("fails", enc(Array{"/a"}));
  EXPECT_EQ(error_of(3), "outer: middle: inner");
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"velkor action failed: " + bad_type, "velkor action failed: " + empty,
                                                   "velkor action failed: outer: middle: inner"}));
}

TEST_F(RouterTest, ShorterFormsAreTriedWhenTheFullFormFails) {
  call("exec", enc(Array{"ls"}));
  ASSERT_TRUE(g_seen.exec);
  EXPECT_EQ(*g_seen.exec, std::tuple(std::string("ls"), std::optional<ExecActionOptions>()));
  EXPECT_TRUE(reply(1)->ok);

  call("exec", enc(Array{"ls", Map{{"cwd", Array{"$Undefined", Null{}}}}}));
  EXPECT_EQ(*g_seen.exec, std::tuple(std::string("ls"), std::optional<ExecActionOptions>(ExecActionOptions{})));

  call("exec", hex("80"));  // the shorter form's error is the answer
  EXPECT_EQ(error_of(3), "action args cbor (1 bytes): 80: " + as_unit + ": " + from_cbor +
                             ": expected tuple action payload with 1 elements, got 0");
  call("exec", enc("ls"));
  EXPECT_EQ(error_of(4), "action args cbor (3 bytes): 626c73: " + as_args + ": " + from_cbor +
                             ": invalid type: string \"ls\", expected an array");
  call("spawn", enc(Array{"ls"}));  // the shorter form still needs the argument list
  EXPECT_EQ(error_of(5), "action args cbor (4 bytes): 81626c73: " + as_newtype + ": " + from_cbor +
                             ": expected tuple action payload with 2 elements, got 1");

  // openShell's shorter form is no arguments at all.
  const Bytes no_arguments[] = {Bytes(), hex("f6"), hex("80"), enc(Array{Null{}}), enc(Array{"$Undefined", 0})};
  for (const auto& args : no_arguments) {
    g_seen.open_shell.reset();
    call("openShell", args);
    ASSERT_TRUE(g_seen.open_shell) << args.size() << " bytes";
    EXPECT_EQ(*g_seen.open_shell, std::nullopt);
    EXPECT_TRUE(reply(last_id_)->ok);
  }
}

TEST_F(RouterTest, ActionsWithoutArgumentsNeverReadTheirBytes) {
  for (const Bytes& args : {Bytes(), hex("ff1c"), enc(Array{1, 2, 3})}) call("listMounts", args);
  EXPECT_EQ(g_seen.list_mounts, 3);
  for (std::uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(reply(id)->payload, hex("f5"));
}

TEST_F(RouterTest, RepliesAreWrittenInTheirShapesAndAFailedEncodingIsNotLogged) {
  call("exec", enc(Array{"ls"}));
  EXPECT_EQ(reply(1)->payload, hex("f6"));
  call("exitCode", Bytes());
  EXPECT_EQ(reply(2)->payload, hex("21"));
  call("badReply", Bytes());
  EXPECT_EQ(error_of(3), "encode action response: outer");
  EXPECT_TRUE(host_.logs().empty());
}

TEST_F(RouterTest, DeferredRepliesComeLaterAndNeverOnceTheStateIsCleared) {
  call("waitShell", enc(Array{"shell-1"}));
  call("waitShell", enc(Array{"shell-1"}));
  call("readFile", enc(Array{"/a"}));
  EXPECT_TRUE(reply(3)) << "a later call is answered while the waits go on";
  EXPECT_FALSE(reply(1) || reply(2));
  EXPECT_EQ(vars_.tasks.size(), 2u);
  g_exit_code = 7;
  g_exited.cancel();
  ASSERT_TRUE(host_.wait_until([&](const HostContext&) { return reply(1) && reply(2); }));
  EXPECT_EQ(reply(1)->payload, hex("07"));
  EXPECT_EQ(reply(2)->payload, hex("07"));

  g_exited = {};
  call("waitShell", enc(Array{"shell-2"}));
  call("waitShell", hex("8105"));  // a decoding error is answered at once, and no task starts
  EXPECT_EQ(vars_.tasks.size(), 3u);
  vars_.clear();
  EXPECT_TRUE(vars_.tasks.empty());
  g_exited.cancel();
  call("readFile", enc(Array{"/b"}));  // the loop has run past the abort
  ASSERT_TRUE(reply(last_id_));
  EXPECT_FALSE(reply(4)) << "an aborted wait never replies";
  vars_.clear();  // again: nothing to do
}

TEST(Vars, LiveIdsFallBackToTheIdAskedFor) {
  Vars vars;
  vars.live_ids["s-1"] = "live-9";
  EXPECT_EQ(vars.live_id("s-1"), "live-9");
  EXPECT_EQ(vars.live_id("s-2"), "s-2");
  vars.clear();
  EXPECT_EQ(vars.live_id("s-1"), "s-1");
}

}  // namespace
}  // namespace velkor::actions::test
