// The host tools, each against a baseline doing the same work without them, in the same run.
//
// Input check: a 1 MiB input (an array of 10,000 objects, each member under a schema of its own)
// checked against its schema, against the parse of the same text. The check should cost no more
// than the parse that precedes it.
//
// Command invocation: the in-process scripted sidecar sends `velkor-web echo --text x` as a host
// callback request (a tool that answers its input) and waits for the answer; against it, a JS-bridge
// call to a handler that does nothing, the same road of a sidecar request without the tool's work.
// Goal: within 1.5 times.
//
// Guest commands: one `sh` loop in a VM of the devkit sidecar runs `velkor-web echo --text x` 200
// times, against the same loop running `/bin/true` 200 times: a tool command costs a process start
// and a socket round trip to the host and back. Goal: within 2 times.
//
// Every item checks its answer: the schema check finds no violation, the parse gives a value, the
// command's answer is the tool's result, the JS-bridge call's an empty result, and each loop exits
// with 0 having printed what its runs print.
#include "client/host_tools/input_schema.h"
#include "client/host_tools/invoke.h"
#include "client/js_bridge.h"
#include "client/processes.h"
#include "client/registry.h"
#include "client/sidecar.h"
#include "client/sidecar_call.h"
#include "client/velkor.h"
#include "client/vm_state.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "testing/scripted_sidecar.h"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velkor {
namespace {

namespace bj = boost::json;
using runtime::Task;

// --- the input check ----------------------------------------------------------------------------------

constexpr int kObjects = 10'000;

const std::string& input_text() {
  static const std::string text = [] {
    std::string out = "[";
    for (int i = 0; i < kObjects; ++i) {
      if (i > 0) out += ',';
      const std::string n = std::to_string(i);
      out += R"({"id":)" + n + R"(,"name":"item-)" + n + R"(","tags":["alpha","beta"],"score":)" + std::to_string(i % 100) +
             R"(.5,"active":true,"note":")" + std::string(17 - n.size(), 'x') + R"("})";
    }
    return out + "]";
  }();
  return text;
}

const bj::value& schema() {
  static const bj::value value = *json::parse(R"({"type":"array","maxItems":20000,"items":{
    "type":"object","additionalProperties":false,"required":["id","name"],"properties":{
      "id":{"type":"integer","minimum":0},
      "name":{"type":"string","minLength":1,"maxLength":64},
      "tags":{"type":"array","maxItems":8,"items":{"type":"string","enum":["alpha","beta","gamma"]}},
      "score":{"type":"number","minimum":0,"maximum":100},
      "active":{"type":"boolean"},
      "note":{"type":"string"}}}})");
  return value;
}

void BM_ToolInput_Parse(benchmark::State& state) {
  const std::string& text = input_text();
  for (auto _ : state) {
    auto value = json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ToolInput_Validate(benchmark::State& state) {
  const std::string& text = input_text();
  const bj::value input = *json::parse(text);
  for (auto _ : state) {
    auto violation = client::validate_tool_input_at_path(schema(), input, "$");
    if (violation) state.SkipWithError(violation->text().c_str());
    benchmark::DoNotOptimize(violation);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// --- a sidecar request through the transport -----------------------------------------------------

Task<client::HostToolOutcome> echo(bj::value input) { co_return input; }
Task<config::JsBridgeOutcome> nothing(config::SidecarJsBridgeCall) { co_return std::nullopt; }

// A VM of the in-process scripted sidecar, authenticated and created as a bring-up does it, with one
// toolkit and a JS-bridge handler registered as the bring-up registers them.
struct ScriptedToolVm {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "tools-bench"}));
  std::unique_ptr<testing::ScriptedSidecar> sidecar;
  std::shared_ptr<client::VelkorInner> vm = std::make_shared<client::VelkorInner>();
  std::string error;

  template <class T>
  T run(Task<T> task) {
    return std::move(runtime::block_on(rt->loop(1), std::move(task)).value());
  }

  ScriptedToolVm() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      error = "no socket pair";
      return;
    }
    sidecar = std::make_unique<testing::ScriptedSidecar>(fds[1]);
    vm->transport = runtime::block_on(rt->loop(0), sidecar_client::SidecarTransport::over_socket(rt->loop(0), fds[0])).value();
    vm->connection_id = "connection-1";
    vm->session_id = "session-1";
    vm->vm_id = "vm-1";
    const auto transport = vm->transport;
    if (run(client::authenticate(transport, "hostlink-guest")).value_or("") != "connection-1") {
      error = "no authentication";
      return;
    }
    auto session = run(client::ask<sidecar::SessionOpenedResponse>(
        transport, client::wire_connection_ownership("connection-1"), sidecar::RequestPayload{sidecar::OpenSessionRequest{}},
        client::Unexpected{"open", false}));
    auto created = run(client::ask<sidecar::VmCreatedResponse>(
        transport, client::wire_session_ownership("connection-1", "session-1"),
        sidecar::RequestPayload{sidecar::CreateVmRequest{sidecar::GuestRuntimeKind::Runtime0, "{}"}}, client::Unexpected{"create", false}));
    if (!session || !created) {
      error = "no VM";
      return;
    }
    config::ToolKit web{.name = "web",
                        .description = "",
                        .tools = {{.timeout_ms = std::nullopt,
                                   .name = "echo",
                                   .description = "",
                                   .input_schema = *json::parse(R"({"properties":{"text":{"type":"string"}}})"),
                                   .handler = std::make_shared<const std::function<Task<client::HostToolOutcome>(bj::value)>>(echo)}}};
    vm->families.emplace<client::HostToolsState>(client::HostToolsState{client::make_host_tool_registry({std::move(web)}, std::nullopt)});
    client::register_host_tools(*vm);
    client::session_js_bridge_callbacks().insert(transport->serial(), client::sidecar_session_key("connection-1", "session-1"),
                                                 std::make_shared<const config::JsBridgeHandler>(nothing), transport->loop());
    transport->register_wire_callback("js_bridge_call", client::js_bridge_call_callback(transport->serial()));
  }
  ~ScriptedToolVm() {
    vm.reset();
    rt->shutdown();
    sidecar.reset();
  }

  // Sends one sidecar request and waits for its answer; none when none came.
  std::optional<sidecar::SidecarResponsePayload> round_trip(sidecar::SidecarRequestPayload payload) {
    const std::int64_t id = sidecar->next_request_id();
    sidecar->send(sidecar::ProtocolFrame{sidecar::SidecarRequestFrame{
        sidecar::protocol_schema(), id, sidecar::OwnershipScope{sidecar::VmOwnership{"connection-1", "session-1", "vm-1"}},
        std::move(payload)}});
    auto answer = sidecar->answer_to(id);
    if (!answer) return std::nullopt;
    return std::move(answer->payload);
  }
};

ScriptedToolVm& scripted_vm() {
  static ScriptedToolVm held;
  return held;
}

void BM_Sidecar_CommandInvocation(benchmark::State& state) {
  ScriptedToolVm& vm = scripted_vm();
  if (!vm.error.empty()) return state.SkipWithError(vm.error.c_str());
  const std::string input = R"({"type":"command","command":"velkor-web","args":["echo","--text","x"],"cwd":"/workspace"})";
  const sidecar::SidecarResponsePayload echoed{sidecar::HostCallbackResultResponse{"i", R"({"text":"x"})", std::nullopt}};
  for (auto _ : state) {
    const auto answer = vm.round_trip(sidecar::SidecarRequestPayload{sidecar::HostCallbackRequest{"i", "velkor-web", input, 30'000}});
    if (!answer) return state.SkipWithError("no answer");
    if (*answer != echoed) return state.SkipWithError("the tool did not answer its input");
  }
}

void BM_Sidecar_JsBridgeCall(benchmark::State& state) {
  ScriptedToolVm& vm = scripted_vm();
  if (!vm.error.empty()) return state.SkipWithError(vm.error.c_str());
  const sidecar::SidecarResponsePayload nothing_done{sidecar::JsBridgeResultResponse{"c", std::nullopt, std::nullopt}};
  for (auto _ : state) {
    const auto answer =
        vm.round_trip(sidecar::SidecarRequestPayload{sidecar::JsBridgeCallRequest{"c", "velkor-actor-root", "exists", R"({"path":"/x"})"}});
    if (!answer) return state.SkipWithError("no answer");
    if (*answer != nothing_done) return state.SkipWithError("the handler's answer is not an empty result");
  }
}

// --- guest commands in a devkit VM -------------------------------------------------------------------

constexpr int kLoopRuns = 200;

struct DevkitToolVm {
  std::unique_ptr<runtime::Runtime> rt = std::move(*runtime::Runtime::create({.loops = 2, .name = "tools-bench"}));
  client::Velkor vm;
  std::string error;

  DevkitToolVm() {
    config::VelkorConfig c;
    c.sidecar = config::SharedSidecarPool{"host_tools_bench", std::nullopt};
    c.sidecar_binary_path = DEV_SIDECAR_PATH;
    c.toolkits = {{.name = "web",
                   .description = "",
                   .tools = {{.timeout_ms = std::nullopt,
                              .name = "echo",
                              .description = "",
                              .input_schema = *json::parse(R"({"properties":{"text":{"type":"string"}}})"),
                              .handler = std::make_shared<const std::function<Task<client::HostToolOutcome>(bj::value)>>(echo)}}}};
    auto up = std::move(runtime::block_on(rt->loop(1), client::Velkor::create(std::move(c), rt->transport_loop())).value());
    if (!up) {
      error = "the VM did not come up: " + up.error().text();
      return;
    }
    vm = std::move(*up);
    // Also brings the VM's sandbox up, before anything is measured.
    if (auto ran = loop("true"); !ran.empty()) error = ran;
  }
  ~DevkitToolVm() {
    if (vm) runtime::block_on(rt->loop(1), vm.shutdown());
    vm = client::Velkor();
    rt->shutdown();
  }
  // One sh loop of `kLoopRuns` runs of `command`; empty when every run printed what it should.
  std::string loop(const std::string& command, const std::string& each_prints = "") {
    const std::string script = "i=0; while [ $i -lt " + std::to_string(kLoopRuns) + " ]; do " + command + " || exit 1; i=$((i+1)); done";
    auto ran = std::move(runtime::block_on(rt->loop(1), client::Processes(vm).exec_argv("sh", {"-c", script}, {})).value());
    if (!ran) return ran.error().text();
    if (ran->exit_code != 0) return "exit " + std::to_string(ran->exit_code) + ": " + ran->stderr_text;
    std::string want;
    for (int i = 0; i < kLoopRuns; ++i) want += each_prints;
    if (ran->stdout_text != want) return "printed " + std::to_string(ran->stdout_text.size()) + " bytes, not " + std::to_string(want.size());
    return {};
  }
};

DevkitToolVm& devkit_vm() {
  static DevkitToolVm held;
  return held;
}

void BM_GuestLoop_ToolCommand(benchmark::State& state) {
  DevkitToolVm& vm = devkit_vm();
  if (!vm.error.empty()) return state.SkipWithError(vm.error.c_str());
  for (auto _ : state)
    if (auto failed = vm.loop("velkor-web echo --text x", "{\"text\":\"x\"}\n"); !failed.empty()) return state.SkipWithError(failed.c_str());
  state.SetItemsProcessed(state.iterations() * kLoopRuns);
}

void BM_GuestLoop_True(benchmark::State& state) {
  DevkitToolVm& vm = devkit_vm();
  if (!vm.error.empty()) return state.SkipWithError(vm.error.c_str());
  for (auto _ : state)
    if (auto failed = vm.loop("/bin/true"); !failed.empty()) return state.SkipWithError(failed.c_str());
  state.SetItemsProcessed(state.iterations() * kLoopRuns);
}

}  // namespace
}  // namespace velkor

BENCHMARK(velkor::BM_ToolInput_Parse);
BENCHMARK(velkor::BM_ToolInput_Validate);
BENCHMARK(velkor::BM_Sidecar_CommandInvocation)->UseRealTime();
BENCHMARK(velkor::BM_Sidecar_JsBridgeCall)->UseRealTime();
BENCHMARK(velkor::BM_GuestLoop_ToolCommand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(velkor::BM_GuestLoop_True)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
