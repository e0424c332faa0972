// listMounts and listSoftware through the action table, with package directories and package files
// written here and a scripted sidecar answering the VM's provided-commands request.

#include "client/vm_state.h"
#include "velkor-actor-plugin/actions/router.h"

#include "codec/bare.h"
#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"
#include "devkit/host/host_context.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "testing/scripted_sidecar.h"
#include "velkor-actor-plugin/actions/package_file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace velkor::cbor {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Value. Failed comparisons then print the described value.
void PrintTo(const Value& v, std::ostream* os) { *os << describe(v); }
}  // namespace velkor::cbor

namespace velkor::actions {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;
using namespace velkor::sidecar;
using velkor::testing::ScriptedSidecar;
namespace fs = std::filesystem;

// The actions run on loop 1 and reach the scripted sidecar through a transport on loop 0. Packages
// come from a directory of their own for each test, are named in config_, and are read when
// listSoftware is called, so files and configuration must be in place before the call.
class SoftwareActions : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(*runtime::Runtime::create({.loops = 2, .name = "software"}));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sidecar_ = std::make_unique<ScriptedSidecar>(fds[1]);
    // Starts with an empty command list, so a test that cares about neither commands nor failures
    // need not set an answer.
    answer_with(ResponsePayload{ProvidedCommandsResponse{}});
    auto transport =
        runtime::block_on(rt_->loop(0), sidecar_client::SidecarTransport::over_socket(rt_->loop(0), fds[0])).value();
    auto inner = std::make_shared<client::VelkorInner>();
    inner->transport = std::move(transport);
    inner->connection_id = "connection-7";
    inner->session_id = "session-8";
    inner->vm_id = "vm-9";
    vm_ = client::Velkor(std::move(inner));

    // The process id and the test's name keep tests that run at the same time apart. The directory
    // is removed first in case an earlier process with the same id left one behind.
    dir_ = fs::temp_directory_path() / ("software-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The client handle goes before the runtime stops, and ctx_ before the host's imbalance is
    // read, as a context still held would show up there.
    vm_ = client::Velkor();
    rt_->shutdown();
    sidecar_.reset();
    ctx_.reset();
    EXPECT_EQ(host_.imbalance(), "");
    fs::remove_all(dir_);
  }

  // The provided-commands request is answered with `payload`; every other request as the core would.
  void answer_with(ResponsePayload payload) {
    // The payload is captured by value because the rewrite outlives this call. Assigning to out
    // replaces the prepared frames; for other requests out is left as it is.
    sidecar_->set_rewrite([payload](const RequestFrame& request, std::vector<ProtocolFrame>& out) {
      if (std::holds_alternative<GetProvidedCommandsRequest>(request.payload.value))
        out = {devkit::answer_frame(request, payload)};
    });
  }
  // The provided-commands requests the sidecar has received, each as the VM ids of its scope.
  std::vector<std::string> commands_requests() const {
    std::vector<std::string> out;
    for (const ProtocolFrame& f : sidecar_->received()) {
      const auto* request = std::get_if<RequestFrame>(&f.value);
      if (request == nullptr || !std::holds_alternative<GetProvidedCommandsRequest>(request->payload.value)) continue;
      const auto* vm = std::get_if<VmOwnership>(&request->ownership.value);
      // A request under another kind of scope is kept as a marker text, so it fails the comparison
      // instead of going unnoticed.
      out.push_back(vm ? vm->connection_id + " " + vm->session_id + " " + vm->vm_id : "(not a VM scope)");
    }
    return out;
  }

  // Both actions take no arguments, so dispatch() gets empty bytes. The reply is found by the id
  // made for this call.
  devkit::Reply call(std::string name) {
    const std::uint64_t id = ++last_id_;
    auto joined = runtime::block_on(rt_->loop(1), [](std::string n, ActionContext cx) -> runtime::Task<void> {
      co_await dispatch(std::move(n), SharedBytes(Bytes()), cx);
    }(std::move(name), ActionContext{id, *ctx_, vm_, config_, vars_}));
    EXPECT_TRUE(joined.completed());
    for (const auto& r : host_.replies())
      if (r.id == id) return r;
    ADD_FAILURE() << "no reply";
    return {};
  }
  // A failed call gives Null, so the caller's comparison fails as well and an error reply is never
  // decoded as a result.
  Value ok(std::string name) {
    const devkit::Reply r = call(name);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? cbor::read(r.payload.span())->value : Value(Null{});
  }

  // Returns the file's path, so a caller can take parent_path() for the package directory. The
  // temporary stream closes at the end of its statement, so the bytes are on disk before the path
  // is handed back.
  fs::path write(const fs::path& relative, std::string_view bytes) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  void add_package(const fs::path& path) { config_.packages.push_back({path.string()}); }

  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<ScriptedSidecar> sidecar_;
  devkit::HostContext host_{{.migration_gate = false}};
  ActorHostApi table_ = host_.table();
  std::optional<plugin::HostCtx> ctx_{std::in_place, table_};
  client::Velkor vm_;
  plugin::VelkorConfigJson config_;
  Vars vars_;
  std::uint64_t last_id_ = 0;
  fs::path dir_;
};

// Builds a package file: an 8-byte head, two 32-bit little-endian numbers (the chunk's size and
// 0), then the chunk, which is two bytes and the BARE-encoded manifest. A 10-byte body makes a
// chunk of 12, written 0c 00 00 00, and a file of 28 bytes.
std::string package_file(const package_file::PackageManifest& manifest) {
  const Bytes body = bare::encode(manifest);
  // The length is given because the literal contains a zero byte, at which it would otherwise end;
  // the head below needs its 8 for the same reason.
  std::string chunk("\x01\x00", 2);
  chunk.append(reinterpret_cast<const char*>(body.data()), body.size());
  std::string out("\x89VLK\x01\x00\x00\x00", 8);
  for (const std::uint32_t v : {static_cast<std::uint32_t>(chunk.size()), 0u})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out + chunk;
}

// One expected entry of the listSoftware reply. The version is a Value since it can be text or
// Null.
Value software(std::string package, std::string kind, Value version, Array commands = {}) {
  return Map{{"package", std::move(package)}, {"kind", std::move(kind)}, {"version", std::move(version)},
             {"commands", std::move(commands)}};
}

// The mounts come from the configuration alone: an absent "config" is listed as null, and an
// absent "readOnly" as false.
TEST_F(SoftwareActions, MountsAreListedInOrderWithTheirKeysAndNoRequest) {
  EXPECT_EQ(ok("listMounts"), Value(Array{}));
  config_ = plugin::VelkorConfigJson::deserialize(R"({"mounts": [
      {"path": "/data", "plugin": {"id": "memory", "config": {"z": 1, "a": [true, null]}}, "readOnly": true},
      {"path": "/cache", "plugin": {"id": "host_dir", "config": null}},
      {"path": "/b", "plugin": {"id": "s3"}, "readOnly": false}]})")
                .value();
  EXPECT_EQ(ok("listMounts"),
            Value(Array{
                Map{{"path", "/data"}, {"kind", "memory"}, {"config", Map{{"a", Array{true, Null{}}}, {"z", 1}}},
                    {"readOnly", true}},
                Map{{"path", "/cache"}, {"kind", "host_dir"}, {"config", Null{}}, {"readOnly", false}},
                Map{{"path", "/b"}, {"kind", "s3"}, {"config", Null{}}, {"readOnly", false}},
            }));
  // Nothing at all has reached the sidecar, so listMounts works without asking the VM.
  EXPECT_TRUE(sidecar_->received().empty());
}

// Of the 15 configured packages 7 are listed, in configuration order. A directory needs a
// velkor-package.json that is valid JSON, an object, and has a string for its name; the others are
// left out without failing the call.
TEST_F(SoftwareActions, PackagesAreReadFromTheHostAndGetTheCommandsOfTheirName) {
  // Directories.
  add_package(write("alpha/velkor-package.json", R"({"name": "alpha", "agent": {}})").parent_path());
  write("alpha/package.json", R"({"version": "1.2.3"})");
  add_package(write("numbered/velkor-package.json", R"({"name": 7})").parent_path());
  // An agent is recognised by an object under "agent". The array here, the null of gamma and the
  // "yes" of delta all give "wasm-commands".
  add_package(write("beta/velkor-package.json", R"({"name": "beta", "agent": []})").parent_path());
  add_package(write("gamma/velkor-package.json", R"({"name": "gamma", "agent": null, "version": "9"})").parent_path());
  // A version that is not a string gives Null, and the "9" in gamma's velkor-package.json is not
  // used in its place.
  write("gamma/package.json", R"({"version": 5})");
  fs::create_directories(dir_ / "bare");
  add_package(dir_ / "bare");
  add_package(write("broken/velkor-package.json", R"({"name": )").parent_path());
  // The byte e9 followed by a quote is not valid UTF-8, so this manifest is skipped.
  add_package(write("latin1/velkor-package.json", "{\"name\": \"caf\xe9\"}").parent_path());
  add_package(write("listed/velkor-package.json", R"(["name", "listed"])").parent_path());
  add_package(dir_ / "nowhere");
  // If the path were cut at the NUL, it would name the alpha directory and list that package a
  // second time.
  config_.packages.push_back({(dir_ / "alpha").string() + std::string(1, '\0') + "x"});  // not "alpha"
  // A relative path is taken from the working directory.
  add_package(fs::relative(write("delta/velkor-package.json", R"({"name": "delta", "agent": "yes"})").parent_path()));
  // With the key given twice the last one counts, so the version is 2.1.
  write("delta/package.json", R"({"version": "2.0", "version": "2.1"})");
  // Package files, one behind a symbolic link.
  add_package(write("agent.vlkpkg", package_file({.name = "alpha", .agent = package_file::AgentBlock{}})));
  add_package(write("tools.vlkpkg", package_file({.name = "tools", .version = "0.3.0"})));
  // 4 + 12 = 16 bytes, as long as the head and the two numbers together, so the file is refused
  // for its magic and not for being too short.
  const fs::path bad = write("bad.vlkpkg", "\x89VLX" + std::string(12, '\0'));
  add_package(bad);
  // The link is followed, and the same package is listed twice: entries are not merged by file or
  // by name.
  fs::create_symlink(dir_ / "tools.vlkpkg", dir_ / "link.vlkpkg");
  add_package(dir_ / "link.vlkpkg");

  answer_with(ResponsePayload{ProvidedCommandsResponse{{
      {"alpha", {"a1"}},
      {"ghost", {"boo"}},
      {"tools", {"t1", "t2"}},
      {"alpha", {"a2", "a3"}},
  }}});
  log::Capture capture(log::Filter::parse("warn"));
  // Commands are matched by package name alone, so the alpha directory and the alpha file both get
  // them. Of the two alpha answers the later one replaces the first, which is why "a1" is missing,
  // and "ghost" has no package to belong to. The alpha file, which sets no version, has "" where a
  // directory would have Null.
  EXPECT_EQ(ok("listSoftware"), Value(Array{
                                    software("alpha", "agent", "1.2.3", {"a2", "a3"}),
                                    software("beta", "wasm-commands", Null{}),
                                    software("gamma", "wasm-commands", Null{}),
                                    software("delta", "wasm-commands", "2.1"),
                                    software("alpha", "agent", "", {"a2", "a3"}),
                                    software("tools", "wasm-commands", "0.3.0", {"t1", "t2"}),
                                    software("tools", "wasm-commands", "0.3.0", {"t1", "t2"}),
                                }));
  const auto events = capture.events();
  // Only the bad package file is warned about; the skipped directories leave no warning.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "skipping unreadable .vlkpkg in listSoftware");
  EXPECT_EQ(events[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                  {"path", bad.string()}, {"error", "EINVAL: invalid .vlkpkg magic"}}));
  // One request, in the VM's scope, serves all the packages.
  EXPECT_EQ(commands_requests(), std::vector<std::string>{"connection-7 session-8 vm-9"});
}

TEST_F(SoftwareActions, TheVmIsAskedAlsoWithoutPackages) {
  EXPECT_EQ(ok("listSoftware"), Value(Array{}));
  EXPECT_EQ(commands_requests().size(), 1u);
}

// The package is good, yet the reply is an error and not a partial list. The first answer is the
// VM's own refusal, whose code and message are passed on; the second is a response of the wrong
// type, which is printed in the error.
TEST_F(SoftwareActions, TheVmsFailureIsTheReplyAndThePackagesAreDropped) {
  add_package(write("alpha/velkor-package.json", R"({"name": "alpha"})").parent_path());
  const struct {
    ResponsePayload answer;
    std::string error;
  } cases[] = {
      {ResponsePayload{RejectedResponse{"ENOSYS", "no commands here"}}, "kernel error [ENOSYS]: no commands here"},
      {ResponsePayload{VmDisposedResponse{"vm-9"}},
       "sidecar error: unexpected provided_commands response: "
       R"(VmDisposedResponse(VmDisposedResponse { vm_id: "vm-9" }))"},
  };
  for (const auto& c : cases) {
    answer_with(c.answer);
    const devkit::Reply r = call("listSoftware");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // With the sidecar gone the request fails in the transport. Just the start of the text is
  // compared, as the rest depends on how the loss was noticed.
  sidecar_->die();
  const devkit::Reply closed = call("listSoftware");
  EXPECT_FALSE(closed.ok);
  EXPECT_TRUE(closed.error.starts_with("sidecar error: sidecar transport ")) << closed.error;
  // Two from the cases above and one after the sidecar's end.
  EXPECT_EQ(host_.logs().size(), 3u);  // each error reply is logged once
}

}  // namespace
}  // namespace velkor::actions
