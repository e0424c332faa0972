// A VM's host tools as its guest programs use them: VMs with toolkits brought up in devkit sidecar
// processes, whose real programs run `velkor` and `velkor-<toolkit>` in the VM's sandbox and print
// what the tools answer. Skipped where the devkit sandbox cannot run.
#include "client/host_tools/catalogue.h"
#include "client/host_tools/tool_command.h"
#include "client/processes.h"
#include "client/sessions/sessions.h"
#include "client/vm_state.h"
#include "client/velkor.h"

#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "runtime/timer.h"
#include "support/white_space.h"

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

namespace bj = boost::json;
using runtime::Task;
using namespace std::chrono_literals;

Task<HostToolOutcome> received(bj::value input) { co_return bj::object{{"received", std::move(input)}}; }
Task<HostToolOutcome> echo(bj::value input) { co_return input; }
Task<HostToolOutcome> refuse(bj::value) { co_return std::unexpected(std::string("no results today")); }
Task<HostToolOutcome> forever(bj::value) {
  co_await runtime::sleep_for(1h);
  co_return bj::value();
}

config::HostTool tool(std::string name, std::string description, std::string_view schema,
                      Task<HostToolOutcome> (*work)(bj::value), std::optional<std::uint64_t> timeout_ms = std::nullopt) {
  return {.timeout_ms = timeout_ms,
          .name = std::move(name),
          .description = std::move(description),
          .input_schema = *json::parse(schema),
          .handler = std::make_shared<const std::function<Task<HostToolOutcome>(bj::value)>>(work)};
}

std::vector<config::ToolKit> two_toolkits() {
  return {
      {.name = "web",
       .description = "Web access",
       .tools = {tool("search", "Search the web",
                      R"({"type":"object","properties":{"query":{"type":"string"},"maxResults":{"type":"integer"}},"required":["query"]})",
                      received),
                 tool("echo", "Say it back", R"({"properties":{"text":{"type":"string"}}})", echo),
                 tool("refuse", "Find nothing", "{}", refuse),
                 tool("slow", "Take long", "{}", forever, 100)}},
      {.name = "fs", .description = "Files", .tools = {tool("read", "Read a file", "{}", echo)}},
  };
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  friend bool operator==(const Ran&, const Ran&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ran& r) {
    return os << "exit " << r.code << ", out \"" << r.out << "\", err \"" << r.err << "\"";
  }
};

class DevkitTools : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "tools"})); }
  void TearDown() override {
    for (const Velkor& vm : vms_) runtime::block_on(rt_->loop(1), vm.shutdown());
    vms_.clear();
    rt_.reset();
  }

  // A VM of the pool `pool`'s devkit sidecar; none (and the test skipped) where its sandbox cannot run.
  std::optional<Velkor> up(std::string pool, std::vector<config::ToolKit> toolkits,
                           std::optional<config::Permissions> permissions = std::nullopt) {
    config::VelkorConfig c;
    c.sidecar = config::SharedSidecarPool{std::move(pool), std::nullopt};
    c.sidecar_binary_path = DEV_SIDECAR_PATH;
    c.toolkits = std::move(toolkits);
    c.permissions = std::move(permissions);
    auto vm = std::move(runtime::block_on(rt_->loop(1), Velkor::create(std::move(c), rt_->transport_loop())).value());
    EXPECT_TRUE(vm) << vm.error().text();
    if (!vm) return std::nullopt;
    vms_.push_back(*vm);
    return *vm;
  }
  // Whether the VM runs programs here; the test is skipped when it does not.
  bool runs_programs(const Velkor& vm) {
    auto probe = run(vm, {"true"});
    if (probe.code == 0) return true;
    if (probe.err.find("[ENOSYS]") != std::string::npos) return false;
    ADD_FAILURE() << probe;
    return false;
  }
  Ran run(const Velkor& vm, std::vector<std::string> argv, std::string cwd = "/workspace") {
    const std::string program = argv.at(0);
    argv.erase(argv.begin());
    ExecOptions options;
    options.cwd = std::move(cwd);
    auto done = std::move(runtime::block_on(rt_->loop(1), Processes(vm).exec_argv(program, std::move(argv), std::move(options))).value());
    if (!done) return {-1, "", done.error().text()};
    return {done->exit_code, done->stdout_text, done->stderr_text};
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::vector<Velkor> vms_;
};

#define SKIP_WITHOUT_PROGRAMS(vm) \
  if (!runs_programs(vm)) GTEST_SKIP() << "the devkit sandbox cannot run here"

constexpr std::string_view kList =
    R"({"toolkits":[{"description":"Web access","name":"web","tools":["search","echo","refuse","slow"]},{"description":"Files","name":"fs","tools":["read"]}]})";
constexpr std::string_view kWeb =
    R"({"description":"Web access","name":"web","tools":{"echo":{"description":"Say it back","flags":[{"name":"--text","required":false,"type":"string"}]},)"
    R"("refuse":{"description":"Find nothing","flags":[]},)"
    R"("search":{"description":"Search the web","flags":[{"name":"--max-results","required":false,"type":"integer"},{"name":"--query","required":true,"type":"string"}]},)"
    R"("slow":{"description":"Take long","flags":[]}}})";
constexpr std::string_view kSearch =
    R"({"description":"Search the web","examples":[],"flags":[{"name":"--max-results","required":false,"type":"integer"},)"
    R"({"name":"--query","required":true,"type":"string"}],"tool":"search","toolkit":"web"})";

Ran printed(std::string_view json) { return {0, std::string(json) + "\n", ""}; }
Ran refused(std::string_view text) { return {1, "", std::string(text) + "\n"}; }

TEST_F(DevkitTools, GuestProgramsListDescribeAndCallTheTools) {
  auto vm = up("devkit-tools-a", two_toolkits());
  ASSERT_TRUE(vm);
  SKIP_WITHOUT_PROGRAMS(*vm);
  const std::pair<std::vector<std::string>, Ran> cases[] = {
      {{"velkor"}, printed(R"({"usage":"velkor <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})")},
      {{"velkor", "list-tools"}, printed(kList)},
      {{"velkor", "web", "--help"}, printed(kWeb)},
      {{"velkor-web", "search", "--help"}, printed(kSearch)},
      {{"velkor-web", "search", "--query", "hi", "--max-results", "3"}, printed(R"({"received":{"maxResults":3.0,"query":"hi"}})")},
      {{"velkor", "web", "search", "--query", "é \"quoted\""}, printed(R"({"received":{"query":"é \"quoted\""}})")},
      {{"velkor-web", "search", "--max-results", "3"}, refused("Missing required flag: --query")},
      {{"velkor-web", "search", "--query", "hi", "--max-results", "1.5"},
       refused("ToolInputSchemaViolation at $.maxResults: expected integer, got number")},
      {{"velkor-web", "refuse"}, refused("no results today")},
      {{"velkor-web", "nope"}, refused(R"(No tool "nope" in toolkit "web". Available: search, echo, refuse, slow)")},
      {{"velkor", "rm"}, refused(R"(No toolkit "rm". Available: web, fs)")},
      {{"velkor-fs", "read", "--json", "[1,2]"}, printed("[1,2]")},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(run(*vm, argv), want) << argv.size() << " " << argv.back();

  // A file the guest wrote, named from its working directory.
  EXPECT_EQ(run(*vm, {"sh", "-c", R"(printf '{"text":"from a file"}' > data.json && velkor-web echo --json-file data.json)"}),
            printed(R"({"text":"from a file"})"));
  EXPECT_EQ(run(*vm, {"velkor-web", "echo", "--json-file", "../workspace/data.json"}, "/tmp"), printed(R"({"text":"from a file"})"));
  const Ran missing = run(*vm, {"velkor-web", "echo", "--json-file", "missing.json"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("Invalid JSON file: kernel error [ENOENT]")) << missing;
  // Runs at once, each answered.
  const Ran many = run(*vm, {"sh", "-c", "for i in $(seq 40); do velkor-web echo --text $i > out.$i & done; wait; cat out.*"});
  EXPECT_EQ(many.code, 0) << many;
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 40) << many;
}

TEST_F(DevkitTools, TheBindingPolicyAndTheTimeOutsHoldForGuestPrograms) {
  config::Permissions permissions;
  permissions.binding = config::PatternPermissions{config::PatternRulePermissions{
      std::nullopt,
      {{config::PermissionMode::Deny, std::nullopt, std::vector<std::string>{"**"}},
       {config::PermissionMode::Allow, std::nullopt, std::vector<std::string>{"web:*"}}}}};
  auto vm = up("devkit-tools-b", two_toolkits(), permissions);
  ASSERT_TRUE(vm);
  SKIP_WITHOUT_PROGRAMS(*vm);
  EXPECT_EQ(run(*vm, {"velkor-web", "echo", "--text", "x"}), printed(R"({"text":"x"})"));
  EXPECT_EQ(run(*vm, {"velkor-fs", "read"}), refused("EACCES: blocked by binding.invoke policy for fs:read"));
  EXPECT_EQ(run(*vm, {"velkor-web", "slow"}), refused(R"(Tool "web:slow" timed out after 100ms)"));
}

TEST_F(DevkitTools, AnotherVmOfTheSidecarHasNoneOfTheTools) {
  auto with = up("devkit-tools-c", two_toolkits());
  ASSERT_TRUE(with);
  SKIP_WITHOUT_PROGRAMS(*with);
  auto without = up("devkit-tools-c", {});
  ASSERT_TRUE(without);
  ASSERT_EQ(with->inner().transport, without->inner().transport);
  EXPECT_EQ(run(*with, {"velkor-fs", "read", "--json", "1"}), printed("1"));
  const Ran none = run(*without, {"velkor", "list-tools"});
  EXPECT_EQ(none.code, -1);
  EXPECT_EQ(none.err, "exec: Execute request failed: kernel error [ENOENT]: ENOENT no such program in the sandbox: velkor");
  EXPECT_EQ(run(*without, {"sh", "-c", "ls /usr/local/bin | wc -l"}), (Ran{0, "0\n", ""}));
}

TEST_F(DevkitTools, ASessionInAVmWithToolsIsToldOfThem) {
  const auto toolkits = two_toolkits();
  auto vm = up("devkit-tools-d", toolkits);
  ASSERT_TRUE(vm);
  SKIP_WITHOUT_PROGRAMS(*vm);
  auto session = std::move(runtime::block_on(rt_->loop(1), Sessions(*vm).create_session("devkit", {})).value());
  ASSERT_TRUE(session) << session.error().text();
  auto said = std::move(runtime::block_on(rt_->loop(1), Sessions(*vm).prompt(*session, "instructions")).value());
  ASSERT_TRUE(said) << said.error().text();
  const std::string reference = build_host_tool_reference(toolkits);
  EXPECT_EQ(said->text, std::string(text::trim_white_space(reference)));
  EXPECT_TRUE(said->text.find("- `velkor-web search [--max-results <integer>] --query <string>` \u2014 Search the web") !=
              std::string::npos)
      << said->text;
  EXPECT_TRUE(Sessions(*vm).close_session(*session));
}

}  // namespace
}  // namespace velkor::client
