// A VM's host tools at work over the scriptable sidecar: its invocations, command and direct, as the
// transport brings them, with every failure text, the binding policy and its patterns, the time-outs,
// the VM's files for "--json-file", and the registry of another sidecar's VM of the same id.
#include "client/guest_fs.h"
#include "client/host_tools/invoke.h"
#include "client/registry.h"
#include "client/sidecar.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"

#include "codec/json.h"
#include "runtime/timer.h"
#include "testing/scripted_vm.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

namespace bj = boost::json;
using namespace velkor::sidecar;
using namespace std::chrono_literals;
using runtime::Task;

// Text that does not parse records a test failure and gives a null value, so the calling test runs
// on instead of dereferencing an empty result.
bj::value parsed(std::string_view text) {
  auto value = velkor::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : bj::value();
}

// The function is held as shared and const, so copies of a toolkit share one callable. A null
// handler is a different thing: the tool "bare" has one and is answered with an error.
config::HostToolHandler handler(std::function<Task<HostToolOutcome>(bj::value)> f) {
  return std::make_shared<const std::function<Task<HostToolOutcome>(bj::value)>>(std::move(f));
}

Task<HostToolOutcome> echo(bj::value input) { co_return input; }
// Wrapping the input shows two things at once: that the handler ran, and exactly which value
// reached it.
Task<HostToolOutcome> received(bj::value input) { co_return bj::object{{"received", std::move(input)}}; }
// Text handed back through std::unexpected becomes the answer's error word for word, unlike an
// exception, which is wrapped in a sentence naming the tool.
Task<HostToolOutcome> refuse(bj::value) { co_return std::unexpected(std::string("no results today")); }
Task<HostToolOutcome> text(bj::value) { co_return bj::value("x\"y"); }
// The co_return after the throw is never reached, but it makes this function a coroutine. Without
// it the exception would leave the plain call itself instead of coming out of the task.
Task<HostToolOutcome> throws(bj::value) {
  throw std::runtime_error("boom");
  co_return bj::value();
}
// One hour is far longer than the time-outs these tests set, so a call to this handler can only
// end as a time-out.
Task<HostToolOutcome> forever(bj::value) {
  co_await runtime::sleep_for(1h);
  co_return bj::value();
}
// The short sleep keeps an invocation open for 20 ms, long enough for many of them to be under way
// together.
Task<HostToolOutcome> a_little(bj::value input) {
  co_await runtime::sleep_for(20ms);
  co_return input;
}

// A missing timeout_ms and a timeout_ms of 0 are different cases: without one a command gets the
// default of 30,000 ms, while 0 is a real limit that runs out at once. The description stays
// empty, which is why the help answers carry "description":"".
config::HostTool tool(std::string name, std::string_view schema, config::HostToolHandler work,
                      std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  return {.timeout_ms = timeout_ms, .name = std::move(name), .description = "", .input_schema = parsed(schema), .handler = std::move(work)};
}

constexpr std::string_view kSearchSchema =
    R"({"type":"object","properties":{"query":{"type":"string"},"maxResults":{"type":"integer"}},"required":["query"]})";

// The order of the toolkits and of their tools counts, because the "Available:" lists in the error
// texts repeat it. A tool added here also has to be added to the text expected for an unknown
// tool.
std::vector<config::ToolKit> toolkits() {
  return {
      {.name = "web",
       .description = "Web access",
       .tools = {tool("search", kSearchSchema, handler(received)),
                 tool("echo", R"({"properties":{"text":{"type":"string"}}})", handler(echo)),
                 tool("refuse", "{}", handler(refuse)),
                 tool("text", "{}", handler(text)),
                 tool("throws", "{}", handler(throws)),
                 tool("bare", "{}", nullptr),
                 tool("slow", "{}", handler(forever), 50),
                 tool("zero", "{}", handler(forever), 0),
                 tool("patient", "{}", handler(forever)),
                 tool("a-little", "{}", handler(a_little))}},
      {.name = "fs", .description = "Files", .tools = {tool("read", "{}", handler(echo))}},
  };
}

// A VM of the scripted sidecar, made as a bring-up makes one (so that the sidecar's core keeps its
// files in memory), with its host tools entered as the bring-up enters them.
class ToolVm {
 public:
  // Authentication, session and VM are made in that order because each request is sent under the
  // ids the one before it gave. The scripted sidecar hands out "connection-1", "session-1" and
  // "vm-1" to each fresh VM, and vm_scope() is written for exactly these.
  explicit ToolVm(const std::string& name, std::vector<config::ToolKit> kits = toolkits(),
                  std::optional<config::Permissions> permissions = std::nullopt)
      : vm_(name, 1) {
    const auto transport = vm_.vm().shared()->transport;
    EXPECT_EQ(vm_.run(authenticate(transport, "hostlink-guest")).value_or("<failed>"), "connection-1");
    auto session = vm_.run(ask<SessionOpenedResponse>(transport, wire_connection_ownership("connection-1"),
                                                      RequestPayload{OpenSessionRequest{}}, Unexpected{"open", false}));
    EXPECT_TRUE(session && session->session_id == "session-1");
    auto created = vm_.run(ask<VmCreatedResponse>(transport, wire_session_ownership("connection-1", "session-1"),
                                                  RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}},
                                                  Unexpected{"create", false}));
    EXPECT_TRUE(created && created->vm_id == "vm-1");
    // With no toolkits the VM gets no HostToolsState at all, which is how a test makes a VM that
    // has no tools of its own.
    if (!kits.empty())
      vm_.vm().shared()->families.emplace<HostToolsState>(HostToolsState{make_host_tool_registry(std::move(kits), std::move(permissions))});
    // The router is entered under the transport's serial together with the VM id, as "vm-1" alone
    // would be the same for two sidecars. withdraw() has to remove it under the same pair.
    vm_permission_routers().insert(serial(), "vm-1", vm_.vm().shared(), transport->loop());
    register_host_tools(vm_.vm().inner());
  }
  // The entries are looked up through vm_, which still exists here because members are destroyed
  // after the destructor's body. A test may already have called withdraw(), so withdrawing twice
  // has to be harmless.
  ~ToolVm() { withdraw(); }
  // Each object withdraws its entries when it is destroyed, so a copy would take them away while
  // the first object still needs them.
  ToolVm(const ToolVm&) = delete;
  ToolVm& operator=(const ToolVm&) = delete;

  // The callback alone, as another VM with tools on the same transport would have registered it.
  void register_callback() {
    const auto& transport = vm_.vm().inner().transport;
    transport->register_wire_callback("host_callback", host_callback_callback(transport));
  }

  void withdraw() {
    withdraw_host_tools(vm_.vm().inner());
    vm_permission_routers().remove(serial(), "vm-1");
  }

  // The scope needs no object because the ids are the same for each ToolVm; what tells two of them
  // apart is serial().
  static OwnershipScope vm_scope() { return OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-1"}}; }
  std::uint64_t serial() { return vm_.vm().inner().transport->serial(); }
  testing::ScriptedVm& scripted() { return vm_; }

  // One invocation as the sidecar sends it; its id.
  std::int64_t send(std::string key, std::string input, std::uint64_t timeout_ms = 5'000, OwnershipScope scope = vm_scope()) {
    // The id serves as the frame's request id and again inside the invocation id, so 7 gives
    // "inv-7". That lets answer() check both with nothing but the id.
    const std::int64_t id = vm_.sidecar().next_request_id();
    vm_.sidecar().send(ProtocolFrame{SidecarRequestFrame{
        protocol_schema(), id, std::move(scope),
        SidecarRequestPayload{HostCallbackRequest{fmt::format("inv-{}", id), std::move(key), std::move(input), timeout_ms}}}});
    return id;
  }
  // Our answer to it: "result <text>", "error <text>", or what is wrong with it.
  std::string answer(std::int64_t id) {
    // The frame is found by its request id, so answers may be fetched in an order other than the
    // one they arrived in.
    auto frame = vm_.sidecar().answer_to(id);
    if (!frame) return "<no answer>";
    const auto* answer = std::get_if<HostCallbackResultResponse>(&frame->payload.value);
    if (answer == nullptr) return "<another kind>";
    if (answer->invocation_id != fmt::format("inv-{}", id)) return "<another invocation id>";
    // Equal has_value() results mean that both fields are set or both are empty; a proper answer
    // has exactly one of them.
    if (answer->result.has_value() == answer->error.has_value()) return "<not one of result and error>";
    return answer->result ? "result " + *answer->result : "error " + *answer->error;
  }
  std::string invoke(std::string key, std::string input, std::uint64_t timeout_ms = 5'000, OwnershipScope scope = vm_scope()) {
    return answer(send(std::move(key), std::move(input), timeout_ms, std::move(scope)));
  }
  // A command invocation of `command` with `args` from /workspace.
  std::string command(std::string_view command, const std::vector<std::string>& args, std::string_view cwd = "/workspace") {
    bj::array list;
    for (const std::string& a : args) list.emplace_back(a);
    // The "type" and the other members of the input make this a command, and "command" picks the
    // toolkit. The key "velkor-cmd" shows up only in the error given when no registry is found for
    // the VM.
    return invoke("velkor-cmd", velkor::json::write(bj::object{{"type", "command"}, {"command", command}, {"args", list}, {"cwd", cwd}}));
  }
  // The same run straight, under `clock`.
  std::string run_command(std::string_view command, const std::vector<std::string>& args, HostToolClock clock) {
    bj::array list;
    for (const std::string& a : args) list.emplace_back(a);
    // The request's own time is 0 here, yet the command does not time out at once: for commands
    // the limit comes from the tool or the default, not from the request.
    HostCallbackRequest request{"inv", "velkor-cmd",
                                velkor::json::write(bj::object{{"type", "command"}, {"command", command}, {"args", list}, {"cwd", "/"}}), 0};
    // Calling run_host_callback directly leaves out the transport and its frames, which is what
    // allows a clock of the test's own to be passed in.
    const HostCallbackResultResponse answer = vm_.run(run_host_callback(serial(), std::move(request), vm_scope(), clock));
    return answer.result ? "result " + *answer.result : "error " + answer.error.value_or("<none>");
  }

  void write_file(const std::string& path, std::string_view content) {
    // ASSERT_TRUE leaves only this helper when it fails, not the test that called it, so later
    // file reads may fail as well. The directory is made before the file that goes into it.
    ASSERT_TRUE(vm_.run(GuestFs(vm_.vm()).mkdirp("/workspace")));
    ASSERT_TRUE(vm_.run(GuestFs(vm_.vm()).write_file(path, FileContent(SharedBytes(Bytes(content))))));
  }

 private:
  testing::ScriptedVm vm_;
};

TEST(HostToolInvocation, ACommandRunsTheToolWithTheInputItsFlagsMake) {
  ToolVm vm("host-tools-command");
  // Flags are turned into camel-case properties, so --max-results fills maxResults. Its "3"
  // becomes the number 3.0, which still counts as an integer, while 2.5 does not. With --json the
  // number keeps the form it was written in, hence 3 and not 3.0. Keys come out sorted, so
  // maxResults stands before query although --query came first.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--query", "hi", "--max-results", "3"}, R"(result {"received":{"maxResults":3.0,"query":"hi"}})"},
      {{"--json", R"({"query":"x","maxResults":3})"}, R"(result {"received":{"maxResults":3,"query":"x"}})"},
      {{"--max-results", "3"}, "error Missing required flag: --query"},
      {{"--query", "hi", "--max-results", "2.5"}, "error ToolInputSchemaViolation at $.maxResults: expected integer, got number"},
      {{"--json", "[1]"}, "error ToolInputSchemaViolation at $: expected object, got array"},
      {{"--query"}, "error Flag --query requires a value"},
      {{"hi"}, R"(error Unexpected positional argument: "hi")"},
  };
  // Each case runs twice and must give the same answer: as "velkor-web search ..." and, with the
  // toolkit put in front, as "velkor web search ...".
  for (const auto& [args, want] : cases) {
    std::vector<std::string> line = {"search"};
    line.insert(line.end(), args.begin(), args.end());
    EXPECT_EQ(vm.command("velkor-web", line), want) << args.size();
    line.insert(line.begin(), "web");
    EXPECT_EQ(vm.command("velkor", line), want) << args.size();
  }
}

TEST(HostToolInvocation, EveryFailureIsTheAnswersErrorText) {
  ToolVm vm("host-tools-failures");
  // A bare "velkor" is answered with a result that holds the usage text, not with an error.
  EXPECT_EQ(vm.command("velkor", {}),
            R"(result {"usage":"velkor <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})");
  EXPECT_EQ(vm.command("velkor", {"rm"}), R"(error No toolkit "rm". Available: web, fs)");
  // An unknown alias is refused as a command, whereas an unknown toolkit given after "velkor" is
  // refused with a list of the toolkits there are.
  EXPECT_EQ(vm.command("velkor-nope", {}), R"(error Unknown host callback command "velkor-nope")");
  EXPECT_EQ(vm.command("velkor-web", {"nope"}),
            R"(error No tool "nope" in toolkit "web". Available: search, echo, refuse, text, throws, bare, slow, zero, patient, a-little)");
  EXPECT_EQ(vm.command("velkor-web", {"refuse"}), "error no results today");
  // An exception's text is put after the tool's key, so an escaped error can be told from one the
  // handler returned on purpose.
  EXPECT_EQ(vm.command("velkor-web", {"throws"}), R"(error Tool "web:throws" failed: boom)");
  EXPECT_EQ(vm.command("velkor-web", {"bare"}), R"(error Tool "web:bare" failed: it has no handler)");
  // A result is JSON text, so the string x"y comes back with its quotes and with the inner quote
  // escaped.
  EXPECT_EQ(vm.command("velkor-web", {"text"}), R"(result "x\"y")");
  EXPECT_EQ(vm.command("velkor-fs", {"read", "--help"}),
            R"(result {"description":"","examples":[],"flags":[],"tool":"read","toolkit":"fs"})");

  // The expected parse errors are taken from the parser itself. Only the prefix in front of them
  // is fixed here, so a change in the parser's wording does not break these checks.
  const std::string broken = velkor::json::parse("{").error().text();
  EXPECT_EQ(vm.invoke("web:echo", "{"), "error Invalid host callback input: " + broken);
  EXPECT_EQ(vm.invoke("web:echo", "{} {}"), "error Invalid host callback input: " + velkor::json::parse("{} {}").error().text());
  // The 100,000 nested arrays are well formed but too deep: the parser has to refuse them with an
  // error instead of using up the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_EQ(vm.invoke("web:echo", deep), "error Invalid host callback input: " + velkor::json::parse(deep).error().text());
  // The input is read before the registry is looked up.
  EXPECT_EQ(vm.invoke("web:echo", "{", 5'000, OwnershipScope{Session{"connection-1", "session-1"}}),
            "error Invalid host callback input: " + broken);
  // A scope without a VM, or with the id of another VM, gets the same text as a missing tool, so
  // the caller cannot tell these cases apart.
  EXPECT_EQ(vm.invoke("web:echo", "{}", 5'000, OwnershipScope{Session{"connection-1", "session-1"}}), R"(error Unknown tool "web:echo")");
  EXPECT_EQ(vm.invoke("web:echo", "{}", 5'000, OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-2"}}),
            R"(error Unknown tool "web:echo")");
}

TEST(HostToolInvocation, ADirectInvocationHandsTheInputOverUnchecked) {
  ToolVm vm("host-tools-direct");
  // The schema of web:echo wants text to be a string, but the number 5 goes through because a
  // direct invocation skips the schema check. The answer is written anew, with sorted keys and no
  // outer blanks, and 2.0 stays 2.0.
  EXPECT_EQ(vm.invoke("web:echo", R"( {"text":5,"b":[1,2.0]} )"), R"(result {"b":[1,2.0],"text":5})");
  // A plain string gets through although the schema demands an object with a query.
  EXPECT_EQ(vm.invoke("web:search", R"("anything")"), R"(result {"received":"anything"})");
  EXPECT_EQ(vm.invoke("web:nope", "{}"), R"(error Unknown tool "web:nope")");
  // An alias works only as a command name; as a direct key it is looked up like a tool key and not
  // found.
  EXPECT_EQ(vm.invoke("velkor-web", "{}"), R"(error Unknown tool "velkor-web")");
  EXPECT_EQ(vm.invoke("web:refuse", "null"), "error no results today");
  // What is not a command input is a direct one.
  const std::pair<std::string_view, std::string_view> not_commands[] = {
      {R"({"type":"command","command":"velkor","args":[]})", "no cwd"},
      {R"({"type":"other","command":"velkor","args":[],"cwd":"/"})", "another type"},
      {R"({"type":"command","command":"velkor","args":[1],"cwd":"/"})", "an argument that is no text"},
      {R"({"type":"command","command":"velkor","cwd":null})", "a null cwd"},
      {R"({"type":"command","command":"velkor","cwd":"/","cwd":"/x"})", "a repeated key"},
      {R"(["command","velkor",[]])", "three values"},
  };
  // Since web:echo returns its input, the expected text is that input parsed and written again.
  // Each row breaks one condition of a command. The rows without "args" fail for their cwd or the
  // repeated key, not for the missing list, as the last check of this test shows.
  for (const auto& [input, why] : not_commands)
    EXPECT_EQ(vm.invoke("web:echo", std::string(input)), "result " + velkor::json::write(parsed(input))) << why;
  // And what is one goes through the command line, whatever the key.
  EXPECT_EQ(vm.invoke("web:echo", R"(["command","velkor-web",["echo","--text","x"],"/"])"), R"(result {"text":"x"})");
  // An unknown member such as "extra" does no harm, the order of the members is free, and the key
  // "nothing" is not looked up. Without flags the tool gets an empty object.
  EXPECT_EQ(vm.invoke("nothing", R"({"type":"command","command":"velkor-web","cwd":"/","extra":1,"args":["echo"]})"),
            R"(result {})");
  // A missing "args" means the same as an empty list.
  EXPECT_EQ(vm.invoke("nothing", R"({"type":"command","command":"velkor-web","cwd":"/"})"), vm.command("velkor-web", {}));
}

TEST(HostToolInvocation, TimesOutAfterTheToolsOrTheRequestsTime) {
  ToolVm vm("host-tools-time-outs");
  // The tool's own 50 ms apply to the command, not the 5,000 ms that invoke() puts into the
  // request.
  EXPECT_EQ(vm.command("velkor-web", {"slow"}), R"(error Tool "web:slow" timed out after 50ms)");
  // A tool limit of 0 ends the call at once; it does not mean "no limit".
  EXPECT_EQ(vm.command("velkor-web", {"zero"}), R"(error Tool "web:zero" timed out after 0ms)");
  // A direct invocation of a tool that names no time takes the request's time, and there too 0 is
  // a real limit.
  EXPECT_EQ(vm.invoke("web:patient", "{}", 0), R"(error Tool "web:patient" timed out after 0ms)");
  EXPECT_EQ(vm.invoke("web:patient", "{}", 30), R"(error Tool "web:patient" timed out after 30ms)");
  // A tool that names no time has 30,000 ms, here at a thousandth of a millisecond each.
  const auto started = std::chrono::steady_clock::now();
  // 30,000 units of 1 us make a wait of 30 ms, while the error text still counts in the tool's
  // milliseconds.
  EXPECT_EQ(vm.run_command("velkor-web", {"patient"}, HostToolClock{.per_ms = 1us}), R"(error Tool "web:patient" timed out after 30000ms)");
  // The lower bound shows that the limit was really waited for. There is no upper bound, as a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST(HostToolInvocation, AThousandInvocationsAtOnceAreEachAnswered) {
  ToolVm vm("host-tools-many");
  std::vector<std::int64_t> ids;
  // All the requests go out before the first answer is read, so the handlers' sleeps overlap. Each
  // input is its own index, which makes a mixed-up answer visible.
  for (int i = 0; i < 1000; ++i) ids.push_back(vm.send("web:a-little", std::to_string(i)));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(vm.answer(ids[i]), "result " + std::to_string(i));
}

TEST(HostToolInvocation, AMillionArgumentsAreAnswered) {
  ToolVm vm("host-tools-million");
  std::vector<std::string> args = {"echo"};
  // One tool name and 500,000 pairs of flag and value make 1,000,001 entries.
  args.reserve(1'000'001);
  for (int i = 0; i < 500'000; ++i) {
    args.emplace_back("--text");
    // The last index, 499,999, is odd, so the last value is "odd". A flag given again replaces its
    // earlier value, which makes that the answer.
    args.emplace_back(i % 2 == 0 ? "even" : "odd");
  }
  EXPECT_EQ(vm.command("velkor-web", args), R"(result {"text":"odd"})");
  args.back() = "--nope";  // the value of the last --text
  // After a flag that wants a value the next argument is taken as it is, even when it begins with
  // two dashes.
  EXPECT_EQ(vm.command("velkor-web", args), R"(result {"text":"--nope"})");
  // The same word one place further on stands where a flag is expected, so now it is refused as an
  // unknown one.
  args.emplace_back("--nope");
  EXPECT_EQ(vm.command("velkor-web", args), "error Unknown flag: --nope");
}

TEST(HostToolInvocation, ReadsAJsonFileOfTheVmFromTheGuestsDirectory) {
  ToolVm vm("host-tools-json-file");
  vm.write_file("/workspace/data.json", R"({"text":"from the file"})");
  // The file holds three bytes: a quote, 0xff and a quote. The byte that is not UTF-8 is at index
  // 1, as the error text says.
  vm.write_file("/workspace/bytes.json", "\"\xff\"");
  vm.write_file("/workspace/broken.json", "{");
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "data.json"}), R"(result {"text":"from the file"})");
  // The path is resolved against the command's cwd: /tmp with ../workspace/./data.json comes to
  // /workspace/data.json.
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "../workspace/./data.json"}, "/tmp"), R"(result {"text":"from the file"})");
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "/workspace/data.json"}, "/"), R"(result {"text":"from the file"})");
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "bytes.json"}),
            "error Invalid JSON file: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "broken.json"}),
            "error Invalid JSON file: " + velkor::json::parse("{").error().text());
  // Only the beginning is compared, up to the error code, so the rest of the file system's message
  // may vary.
  EXPECT_TRUE(vm.command("velkor-web", {"echo", "--json-file", "missing.json"}).starts_with("error Invalid JSON file: kernel error [ENOENT]"));
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file"}), "error Flag --json-file requires a value");
  // Only the router goes away and the tool registry stays. The tool is therefore still found, and
  // it is the reading of the file, which needs the VM, that fails.
  vm_permission_routers().remove(vm.serial(), "vm-1");
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--json-file", "data.json"}), "error Invalid JSON file: VM is no longer available");
}

TEST(HostToolInvocation, ABindingPolicyDeniesCommandsAndDirectInvocationsAlike) {
  config::Permissions permissions;
  // The last matching rule decides. web:echo matches "**" and then "web:*", so it is allowed;
  // fs:read matches only "**" and is denied. The absent operations list leaves the rules open to
  // each operation.
  permissions.binding = config::PatternPermissions{config::PatternRulePermissions{
      std::nullopt,
      {{config::PermissionMode::Deny, std::nullopt, std::vector<std::string>{"**"}},
       {config::PermissionMode::Allow, std::nullopt, std::vector<std::string>{"web:*"}}}}};
  ToolVm vm("host-tools-binding", toolkits(), permissions);
  EXPECT_EQ(vm.command("velkor-web", {"echo", "--text", "x"}), R"(result {"text":"x"})");
  EXPECT_EQ(vm.command("velkor-fs", {"read"}), "error EACCES: blocked by binding.invoke policy for fs:read");
  // The input "{" is not valid JSON, yet the answer is EACCES: the policy is asked before the
  // flags are read.
  EXPECT_EQ(vm.command("velkor", {"fs", "read", "--json", "{"}), "error EACCES: blocked by binding.invoke policy for fs:read");
  // Help and listings are no invocation.
  EXPECT_EQ(vm.command("velkor-fs", {"read", "-h"}), R"(result {"description":"","examples":[],"flags":[],"tool":"read","toolkit":"fs"})");
  EXPECT_EQ(vm.invoke("web:echo", "1"), "result 1");
  // The direct path has its own way to the tool, so the policy has to be checked there as well.
  EXPECT_EQ(vm.invoke("fs:read", "1"), "error EACCES: blocked by binding.invoke policy for fs:read");
}

TEST(HostToolInvocation, AnotherSidecarsVmOfTheSameIdHasItsOwnTools) {
  ToolVm with("host-tools-with");
  ToolVm without("host-tools-without", {});
  // A VM without tools has no callback on its transport, so it is registered by hand here; the
  // checks below need something that answers.
  without.register_callback();
  // Connection, session and VM ids are equal on both sides, so the serial is the only thing that
  // keeps the two registries apart.
  ASSERT_NE(with.serial(), without.serial());
  EXPECT_EQ(with.invoke("web:echo", "1"), "result 1");
  EXPECT_EQ(without.invoke("web:echo", "1"), R"(error Unknown tool "web:echo")");
  // The registry is looked up before the command line is read, so the error names the request's
  // key, "velkor-cmd", and not the command.
  EXPECT_EQ(without.command("velkor", {}), R"(error Unknown tool "velkor-cmd")");
  // Withdrawing takes the tools away but not the answering: a later invocation still gets an error
  // instead of being left waiting.
  with.withdraw();
  EXPECT_EQ(with.invoke("web:echo", "1"), R"(error Unknown tool "web:echo")");
}

TEST(HostToolInvocation, TheCallbackAnswersOtherKindsOfRequest) {
  ToolVm vm("host-tools-kinds");
  const auto callback = host_callback_callback(vm.scripted().vm().inner().transport);
  auto js = vm.scripted().run((*callback)(SidecarRequestPayload{JsBridgeCallRequest{"c1", "m", "readFile", "{}"}}, ToolVm::vm_scope()));
  ASSERT_TRUE(js);
  // A request of another kind has no invocation id to repeat, so the answer uses "unknown".
  EXPECT_EQ(*js, (SidecarResponsePayload{HostCallbackResultResponse{"unknown", std::nullopt, "host-callback received a non-tool request"}}));
  auto ext = vm.scripted().run((*callback)(SidecarRequestPayload{ExtEnvelope{"some.namespace", Bytes("x")}}, ToolVm::vm_scope()));
  ASSERT_TRUE(ext);
  // An extension request is answered in its own kind, under the same namespace, with the message
  // as the payload.
  EXPECT_EQ(*ext, (SidecarResponsePayload{ExtEnvelope{"some.namespace", Bytes("host-callback received an extension request")}}));
}

TEST(HostToolAnnouncement, CarriesEachToolsDescriptionSchemaAndTimeOut) {
  // Two tools share the name "search" on purpose: the first has a limit of 250 ms and the second
  // has none.
  config::ToolKit kit{.name = "web", .description = "Web access", .tools = {tool("search", kSearchSchema, handler(echo), 250),
                                                                             tool("fetch", "{}", handler(echo)),
                                                                             tool("search", R"({"b":1,"a":[true]})", handler(refuse))}};
  kit.tools[0].description = "first";
  kit.tools[2].description = "second";
  auto request = host_callbacks_request(kit);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->name, "web");
  EXPECT_EQ(request->description, "Web access");
  EXPECT_EQ(request->command_aliases, std::vector<std::string>{"velkor-web"});
  EXPECT_EQ(request->registry_command_aliases, std::vector<std::string>{"velkor"});
  // The second "search" replaces the first as a whole, so its missing time-out counts too and the
  // 250 ms are gone. Its schema is written anew with sorted keys.
  const std::map<std::string, RegisteredHostCallbackDefinition> callbacks = {
      {"fetch", {"", "{}", std::nullopt, {}}},
      {"search", {"second", R"({"a":[true],"b":1})", std::nullopt, {}}},
  };
  EXPECT_EQ(request->callbacks, callbacks);
  // With the second "search" removed, the first one and its 250 ms are announced.
  kit.tools.pop_back();
  EXPECT_EQ(host_callbacks_request(kit)->callbacks.at("search"),
            (RegisteredHostCallbackDefinition{"first", velkor::json::write(parsed(kSearchSchema)), 250, {}}));
  // The registry keeps the later of two tools of one key, the toolkits as they were.
  auto registry = make_host_tool_registry({kit, {.name = "web", .description = "again", .tools = {tool("fetch", "7", handler(refuse))}}}, std::nullopt);
  // Two toolkits of one name both stay in the list, while the index has one entry per key:
  // web:search and the later web:fetch, two entries from three tools.
  EXPECT_EQ(registry->toolkits.size(), 2u);
  EXPECT_EQ(registry->index.size(), 2u);
  // The 7 comes from the later toolkit, and shows that the registry takes a schema without
  // checking that it is an object.
  EXPECT_EQ(registry->index.at("web:fetch").input_schema, bj::value(7));
}

TEST(BindingPolicy, MatchesPatternsAgainstToolKeys) {
  // A single star followed by more text stops at a colon, so "*:search" fails on a:b:search and
  // "w*h" on web:search. A star at the end takes all that is left, colons included, so "web*"
  // matches. Two stars cross colons anywhere: "w**h" matches web:search. Upper and lower case
  // differ, and the pattern has to cover the whole key.
  const struct {
    std::string_view pattern;
    bool web_search;
    bool nested;  // a:b:search
  } cases[] = {
      {"*", true, true},         {"**", true, true},      {"web:*", true, false},    {"web*", true, false},
      {"*:search", true, false}, {"**:search", true, true}, {"*:*", true, true},     {"w*h", false, false},
      {"w**h", true, false},     {"web:search", true, false}, {"", false, false},    {"Web:*", false, false},
      {"web:s*", true, false},   {"*h", false, false},     {"web:***", true, false},  {"*:b:*", false, true},
  };
  for (const auto& [pattern, web_search, nested] : cases) {
    EXPECT_EQ(binding_pattern_matches(pattern, "web:search"), web_search) << pattern;
    EXPECT_EQ(binding_pattern_matches(pattern, "a:b:search"), nested) << pattern;
  }
  // The empty pattern matches the empty key, though neither of the two keys above.
  EXPECT_TRUE(binding_pattern_matches("", ""));
  EXPECT_TRUE(binding_pattern_matches("*", ""));
}

TEST(BindingPolicy, TheLastRuleThatAppliesAndMatchesDecides) {
  using config::PermissionMode;
  using Rule = config::PatternPermissionRule;
  using Patterns = std::optional<std::vector<std::string>>;
  auto rules = [](std::optional<PermissionMode> fallback, std::vector<Rule> list) {
    config::Permissions p;
    p.binding = config::PatternPermissions{config::PatternRulePermissions{fallback, std::move(list)}};
    return std::optional(p);
  };
  // Each mode other than Allow is shown as "deny". The results are string literals, hence
  // EXPECT_STREQ, which compares the text and not the pointers.
  auto mode = [](const std::optional<config::Permissions>& p, std::string_view key) {
    return tool_permission_mode(p, key) == PermissionMode::Allow ? "allow" : "deny";
  };
  const Rule deny_all{PermissionMode::Deny, std::nullopt, Patterns{{"**"}}};
  const Rule allow_web{PermissionMode::Allow, std::nullopt, Patterns{{"web:*"}}};
  // Without permissions, or without a binding part in them, a tool is allowed; denial begins once
  // a policy is given.
  EXPECT_STREQ(mode(std::nullopt, "web:search"), "allow");
  EXPECT_STREQ(mode(config::Permissions{}, "web:search"), "allow");
  config::Permissions plain;
  plain.binding = config::PatternPermissions{PermissionMode::Deny};
  EXPECT_STREQ(mode(plain, "web:search"), "deny");
  // A rule set in which no rule applies and which has no fallback denies.
  EXPECT_STREQ(mode(rules(std::nullopt, {}), "web:search"), "deny");
  EXPECT_STREQ(mode(rules(PermissionMode::Allow, {}), "web:search"), "allow");
  EXPECT_STREQ(mode(rules(std::nullopt, {deny_all, allow_web}), "web:search"), "allow");
  EXPECT_STREQ(mode(rules(std::nullopt, {deny_all, allow_web}), "fs:read"), "deny");
  // The same two rules in the other order deny web:search, because "**" now comes last.
  EXPECT_STREQ(mode(rules(std::nullopt, {allow_web, deny_all}), "web:search"), "deny");
  EXPECT_STREQ(mode(rules(std::nullopt, {allow_web, deny_all}), "fs:read"), "deny");
  // A rule that lists operations applies only if "invoke" or "*" is among them, and the case of
  // the letters counts.
  EXPECT_STREQ(mode(rules(std::nullopt, {Rule{PermissionMode::Allow, Patterns{{"read"}}, std::nullopt}}), "web:search"), "deny");
  EXPECT_STREQ(mode(rules(std::nullopt, {Rule{PermissionMode::Allow, Patterns{{"read", "invoke"}}, std::nullopt}}), "web:search"), "allow");
  EXPECT_STREQ(mode(rules(std::nullopt, {Rule{PermissionMode::Allow, Patterns{{"*"}}, std::nullopt}}), "web:search"), "allow");
  EXPECT_STREQ(mode(rules(std::nullopt, {Rule{PermissionMode::Allow, Patterns{{"Invoke"}}, std::nullopt}}), "web:search"), "deny");
  // An empty pattern list matches no key, whereas a missing list, as in the next check, matches
  // each of them.
  EXPECT_STREQ(mode(rules(std::nullopt, {Rule{PermissionMode::Allow, std::nullopt, Patterns{std::vector<std::string>{}}}}), "web:search"),
               "deny");
  EXPECT_STREQ(mode(rules(PermissionMode::Allow, {Rule{PermissionMode::Deny, std::nullopt, std::nullopt}}), "web:search"), "deny");
}

}  // namespace
}  // namespace velkor::client
