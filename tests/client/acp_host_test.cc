// What agents ask of the host, as the sidecar brings it: the callback entry and its failures, the
// JSON-RPC errors, the file methods over the scripted sidecar's in-memory guest files, permission
// questions on their way to a session's clients and back, and what happens once the VM has shut down.
#include "client/acp_host/acp_host.h"
#include "client/acp_host/files.h"
#include "client/acp_host/permissions.h"
#include "client/guest_fs.h"
#include "client/guest_path.h"
#include "client/registry.h"
#include "client/sessions/sessions.h"
#include "client/sidecar.h"
#include "client/sidecar_call.h"
#include "client/vm_state.h"

#include "acp-protocol/messages.h"
#include "codec/bare.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "support/log.h"
#include "testing/eventually.h"
#include "testing/hex.h"
#include "testing/scripted_vm.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velkor::client {
namespace {

namespace json = boost::json;
namespace json_text = velkor::json;
using namespace velkor::sidecar;
using runtime::Task;

// Dereferences the parse result unchecked, so the text must be valid JSON. The case that needs
// broken JSON calls json_text::parse itself and reads its error.
json::value parse(std::string_view text) { return *json_text::parse(text); }

// A text as a failure shows it: whole when short, else its head and its size.
std::string shown(const std::string& text) {
  // A text of up to 300 bytes comes back unchanged, so comparing it still checks every byte. A
  // longer one, such as an answer that should have been refused for its size, shows as 120 bytes
  // and a count instead of flooding the test log.
  return text.size() <= 300 ? text : fmt::format("{}... ({} bytes)", text.substr(0, 120), text.size());
}

// A VM of the scripted sidecar, made the way a bring-up makes one (authenticated, a session opened,
// the VM created, so that the sidecar's core serves its files from memory), with a sessions state,
// and entered in the routers with its "ext" callback as the bring-up enters it. The ACP side answers
// state reads; a guest listing also holds "." and "..", and a name with "link" in it is a symbolic
// link to a directory.
class AcpHostVm {
 public:
  // Each step needs the id the one before it returned: the connection owns the session request,
  // the session owns the VM request. The expected ids are checked because vm_scope and the tests
  // spell them out. These are EXPECTs since a gtest ASSERT returns from its function and cannot
  // stand in a constructor.
  explicit AcpHostVm(const std::string& name) : vm_(name, 1) {
    // Set before the first request goes out, so that no answer passes unedited. The lambda
    // captures nothing and rewrite is static, so the hook holds no pointer into this object.
    vm_.sidecar().set_rewrite(
        [](const RequestFrame& request, std::vector<ProtocolFrame>& out) { rewrite(request, out); });
    const auto transport = vm_.vm().shared()->transport;
    auto connection = vm_.run(authenticate(transport, "hostlink-guest"));
    EXPECT_EQ(connection.value_or("<failed>"), "connection-1");
    auto session = vm_.run(ask<SessionOpenedResponse>(transport, wire_connection_ownership("connection-1"),
                                                      RequestPayload{OpenSessionRequest{}}, Unexpected{"open", false}));
    EXPECT_TRUE(session && session->session_id == "session-1");
    auto created = vm_.run(ask<VmCreatedResponse>(transport, wire_session_ownership("connection-1", "session-1"),
                                                  RequestPayload{CreateVmRequest{GuestRuntimeKind::Runtime0, "{}"}},
                                                  Unexpected{"create", false}));
    EXPECT_TRUE(created && created->vm_id == "vm-1");
    // The sessions state goes in before the VM is entered in the routers, so a callback that finds
    // the VM finds its sessions too.
    vm_.vm().shared()->families.emplace<SessionsState>("");
    register_acp_host(vm_.vm().shared());
  }

  testing::ScriptedVm& scripted() { return vm_; }
  Velkor& vm() { return vm_.vm(); }
  // The transport's serial is half of the key under which the routers hold a VM; the VM's id is
  // the other half. Tests that call the dispatcher directly must pass it themselves.
  std::uint64_t serial() { return vm().inner().transport->serial(); }
  template <class T>
  T run(Task<T> task) {
    return vm_.run(std::move(task));
  }
  // Runs a plain function on the VM's loop and waits for its value, for calls that are no tasks
  // themselves. The function must return something, since the result is moved out of what block_on
  // gives.
  template <class F>
  auto on_loop(F f) -> decltype(f()) {
    using R = decltype(f());
    // f is passed as a parameter, not captured: a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object outside it.
    return std::move(
        runtime::block_on(vm_.runtime().loop(1), [](F f) -> Task<R> { co_return f(); }(std::move(f))).value());
  }

  // By default this names the VM the constructor created. Another id gives a well-formed scope
  // whose VM is in no router.
  static OwnershipScope vm_scope(std::string vm_id = "vm-1") {
    return OwnershipScope{VmOwnership{"connection-1", "session-1", std::move(vm_id)}};
  }

  // Sends one "ext" request of the sidecar; its id.
  std::int64_t send_ext(OwnershipScope scope, std::string ns, Bytes payload) {
    // The id is taken before the send and returned, because it is what answer and answered later
    // look for among the received frames.
    const std::int64_t id = next_id_++;
    vm_.sidecar().send(
        ProtocolFrame{SidecarRequestFrame{protocol_schema(), id, std::move(scope),
                                          SidecarRequestPayload{ExtEnvelope{std::move(ns), std::move(payload)}}}});
    return id;
  }
  std::int64_t send_callback(const acp::AcpCallback& callback, OwnershipScope scope = vm_scope()) {
    return send_ext(std::move(scope), std::string(acp::acp_namespace), bare::encode(callback));
  }
  // `attested` is the session the sidecar vouches for as the asking agent's own, apart from the
  // session named in the text. With the empty default a question on any session is let through to
  // the routing; a different session's id gets it rejected.
  std::int64_t send_request(std::string text, std::string attested = "", OwnershipScope scope = vm_scope()) {
    return send_callback(acp::AcpCallback{acp::AcpHostRequestCallback{std::move(attested), std::move(text)}},
                         std::move(scope));
  }

  // Our answer to the sidecar's request `id`, once it has come.
  std::optional<ExtEnvelope> answer(std::int64_t id) {
    // Polls the received frames until one responds to `id` with an extension envelope, and gives
    // nullopt if none comes before the polling gives up. A response with another kind of payload
    // does not count.
    std::optional<ExtEnvelope> found;
    testing::eventually([&] {
      for (auto& frame : vm_.sidecar().received())
        if (auto* r = std::get_if<SidecarResponseFrame>(&frame.value); r && r->request_id == id)
          if (auto* envelope = std::get_if<ExtEnvelope>(&r->payload.value)) found = std::move(*envelope);
      return found.has_value();
    });
    return found;
  }
  // Looks once, without waiting, and accepts any payload. False therefore means "not yet": to show
  // that a request stays unanswered, a test first waits for something that happens after it.
  bool answered(std::int64_t id) {
    for (const auto& frame : vm_.sidecar().received())
      if (const auto* r = std::get_if<SidecarResponseFrame>(&frame.value); r && r->request_id == id) return true;
    return false;
  }
  // Gives nullopt in three cases: no answer came, it came in another namespace, or its payload
  // does not decode as a callback response.
  std::optional<acp::AcpCallbackResponse> callback_answer(std::int64_t id) {
    auto envelope = answer(id);
    if (!envelope || envelope->namespace_ != acp::acp_namespace) return std::nullopt;
    auto decoded = bare::decode<acp::AcpCallbackResponse>(envelope->payload.span());
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }
  // The response text our answer to a host request carries.
  std::string response_of(std::int64_t id) {
    // Keeps two failures apart in the test output: "<absent>" is a host response that carries no
    // text, "<no answer>" is no response at all or one of another kind.
    auto answer = callback_answer(id);
    const auto* host = answer ? std::get_if<acp::AcpHostRequestCallbackResponse>(&answer->value) : nullptr;
    return host != nullptr ? host->response.value_or("<absent>") : "<no answer>";
  }
  std::string request(std::string text, std::string attested = "", OwnershipScope scope = vm_scope()) {
    return response_of(send_request(std::move(text), std::move(attested), std::move(scope)));
  }
  // Joins the permission id and the reply, as in "p1 reject", so that one comparison checks both
  // that the right question was answered and how.
  std::string reply_word(std::int64_t id) {
    auto answer = callback_answer(id);
    const auto* permission = answer ? std::get_if<acp::AcpPermissionCallbackResponse>(&answer->value) : nullptr;
    return permission != nullptr ? permission->permission_id + " " + permission->reply : "<no answer>";
  }

  // The ASSERT leaves this helper, not the calling test. A test whose session failed to register
  // is marked failed but runs on.
  void add_session(const std::string& id) { ASSERT_TRUE(run(Sessions(vm()).register_session(id, "mock", {}))); }
  // Subscribes on the VM's loop. Tests call this before they send a question and then read the
  // stream in order, so the first item also shows that nothing came earlier. The session must have
  // been added, since the result is unwrapped unchecked.
  SessionStream<PermissionRequest> questions(const std::string& session_id) {
    return on_loop([&] { return Sessions(vm()).on_permission_request(session_id); }).value();
  }

 private:
  // Edits the scripted sidecar's answer to one request before it goes out. What is not named here,
  // including other ACP requests and failed file calls, keeps the frames already in `out`.
  static void rewrite(const RequestFrame& request, std::vector<ProtocolFrame>& out) {
    if (const auto* envelope = std::get_if<ExtEnvelope>(&request.payload.value)) {
      auto acp_request = bare::decode<acp::AcpRequest>(envelope->payload.span());
      if (!acp_request) return;
      if (const auto* state = std::get_if<acp::AcpGetSessionStateRequest>(&acp_request->value)) {
        acp::AcpSessionStateResponse answer{
            .session_id = state->session_id, .agent_type = "mock", .process_id = "agent-1"};
        // Replaces the prepared frames as a whole, so the request gets this one answer and not a
        // second from the sidecar's core.
        out = {devkit::answer_frame(request, ResponsePayload{ExtEnvelope{std::string(acp::acp_namespace),
                                                                         bare::encode(acp::AcpResponse{answer})}})};
      }
      return;
    }
    const auto* call = std::get_if<GuestFilesystemCallRequest>(&request.payload.value);
    // Continues only for a file call answered by exactly one frame. The checks below then leave
    // errors such as ENOENT untouched, since they carry no filesystem result.
    if (call == nullptr || out.size() != 1) return;
    auto* response = std::get_if<ResponseFrame>(&out[0].value);
    auto* result = response ? std::get_if<GuestFilesystemResultResponse>(&response->payload.value) : nullptr;
    if (result == nullptr) return;
    if (call->operation == GuestFilesystemOperation::ReadDir && result->entries) {
      // Puts in the two names a real directory listing may hold, so the listing test can show that
      // the host leaves them out. Both carry the listed directory's own path.
      result->entries->insert(result->entries->begin(), {GuestDirEntry{".", call->path, true, false, 0},
                                                         GuestDirEntry{"..", call->path, true, false, 0}});
    }
    // The match is on the whole path, so anything below a directory with "link" in its name would
    // count as a link too.
    if (call->operation == GuestFilesystemOperation::Lstat && result->stat &&
        call->path.find("link") != std::string::npos) {
      // Both flags are set so that the kind depends on which is tested first: the listing test
      // expects "symlink" here, not "directory".
      result->stat->is_symbolic_link = true;
      result->stat->is_directory = true;
    }
  }

  testing::ScriptedVm vm_;
  // Numbers the requests sent in the sidecar's name, from 1 in each AcpHostVm.
  std::atomic<std::int64_t> next_id_{1};
};

// gtest builds a new fixture for each test, so files, sessions, routers' entries and request ids
// do not carry over from one test to the next.
class AcpHostTest : public ::testing::Test {
 protected:
  AcpHostTest() : env_("acp-host-test") {}
  AcpHostVm env_;
};

TEST_F(AcpHostTest, TheCallbackEntryAnswersEveryEnvelopeButAnUndecodableOne) {
  // Must exist before the failing callback runs, since the test later searches the events captured
  // from here on.
  const log::Capture logs;
  // Another namespace is answered in that namespace.
  const auto other = env_.answer(env_.send_ext(AcpHostVm::vm_scope(), "other.ns", Bytes(std::string_view("x"))));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->namespace_, "other.ns");
  EXPECT_EQ(other->payload.view(), "unknown extension namespace");

  // A payload that is no extension envelope never comes through the transport as "ext"; the callback
  // itself answers it all the same.
  const auto callback = permission_request_callback(env_.vm().inner().transport);
  // Calls the callback with a payload the transport would not hand it. It still succeeds and
  // answers in the ACP namespace, with a plain sentence as payload instead of an encoded response.
  auto direct = env_.run((*callback)(SidecarRequestPayload{HostCallbackRequest{}}, AcpHostVm::vm_scope()));
  ASSERT_TRUE(direct);
  const auto& envelope = std::get<ExtEnvelope>(direct->value);
  EXPECT_EQ(envelope.namespace_, acp::acp_namespace);
  EXPECT_EQ(envelope.payload.view(), "permission callback received a non-extension request");

  // Bytes that are no ACP callback fail the callback: logged by the transport, never answered.
  auto failed = env_.run(handle_acp_ext_callback(env_.serial(), kInitialMaxFrameBytes,
                                                 ExtEnvelope{std::string(acp::acp_namespace), testing::hex("07")},
                                                 AcpHostVm::vm_scope()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "sidecar error: invalid ACP callback: invalid value: integer `7`, expected variant index 0 <= i < 2");
  const std::int64_t undecodable =
      env_.send_ext(AcpHostVm::vm_scope(), std::string(acp::acp_namespace), testing::hex("01 05"));
  // A failed callback sends no frame to wait for, so the log event is the sign that it has run.
  // The field holds the error in its debug form, with the kind's name and quotes around the text.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : logs.events())
      for (const auto& [key, value] : e.fields)
        if (e.message == "sidecar callback failed" && key == "error" &&
            value == R"(Sidecar("invalid ACP callback: unexpected end of input"))")
          return true;
    return false;
  }));
  // A later request is answered, the undecodable one still not.
  EXPECT_EQ(
      env_.request(R"({"id":1,"method":"x"})"),
      R"({"error":{"code":-32601,"data":{"method":"x"},"message":"Method not found: x"},"id":1,"jsonrpc":"2.0"})");
  // This single look is meaningful because the failure has been logged and a later request has
  // already come back.
  EXPECT_FALSE(env_.answered(undecodable));
}

// Each request goes through the sidecar and its answer is compared as whole text, so key order and
// the absence of a data field are checked too.
TEST_F(AcpHostTest, JsonRpcErrorsCarryTheirCodesTextsAndTheRequestsId) {
  struct Case {
    std::string request;
    std::string response;
  };
  // Builds the expected text with its keys in alphabetical order. `id` and `data` are raw JSON, so
  // a text id brings its own quotes: error("3", -32601, "m", "{}") gives
  // {"error":{"code":-32601,"data":{},"message":"m"},"id":3,"jsonrpc":"2.0"}.
  const auto error = [](std::string id, int code, std::string message, std::string data = "") {
    return fmt::format(R"({{"error":{{"code":{},{}"message":{}}},"id":{},"jsonrpc":"2.0"}})", code,
                       data.empty() ? "" : R"("data":)" + data + ",", json_text::write(json::value(message)), id);
  };
  // The id comes back as it was sent, even an object, and is null when missing or when the text
  // does not parse. Null params count as absent and fall through to the method lookup. Errors use
  // one name per method, so fs/read_text_file is reported as fs/read and fs/read_dir as
  // fs/readDir. Of the base64 cases, "aGk" lacks its padding, and in "aGl=" the last symbol, l, is
  // 37 or 100101 in binary, whose two lowest bits should be zero but are 01.
  const Case cases[] = {
      {R"({"id":1,"method":)",
       error("null", -32700, "Parse error: " + json_text::parse(R"({"id":1,"method":)").error().text())},
      {"[1,2]", error("null", -32600, "Invalid Request: missing method")},
      {R"({"id":"x","method":5})", error(R"("x")", -32600, "Invalid Request: missing method")},
      // Params are checked before the method is looked up.
      {R"({"id":{"a":1},"method":"nope/x","params":[1]})",
       error(R"({"a":1})", -32602, "nope/x requires object params")},
      {R"({"id":3,"method":"nope/x","params":null})",
       error("3", -32601, "Method not found: nope/x", R"({"method":"nope/x"})")},
      {R"({"id":4,"method":"terminal/Create","params":{}})",
       error("4", -32601, "Method not found: terminal/Create", R"({"method":"terminal/Create"})")},
      {R"({"id":4,"method":"terminal/create","params":{}})",
       error("4", -32602, "terminal/create requires a string command")},
      {R"({"method":"fs/read_text_file","params":{"path":1}})",
       error("null", -32602, "fs/read requires a string path")},
      {R"({"id":5,"method":"fs/read","params":{"path":"/a","line":"2"}})",
       error("5", -32602, "fs/read requires line to be a number when provided")},
      {R"({"id":5,"method":"fs/read","params":{"path":"/a","limit":true}})",
       error("5", -32602, "fs/read requires limit to be a number when provided")},
      {R"({"id":5,"method":"fs/read","params":{"path":"/a","encoding":1}})",
       error("5", -32602, "fs/read requires encoding to be a string when provided")},
      {R"({"id":6,"method":"fs/write_text_file","params":{"path":"/a"}})",
       error("6", -32602, "fs/write requires a string content")},
      {R"({"id":6,"method":"fs/write","params":{"path":"/a","content":"aGk","encoding":"base64"}})",
       error("6", -32602, "fs/write content is not valid base64: Invalid input length: 3")},
      {R"({"id":6,"method":"fs/write","params":{"path":"/a","content":"aGl=","encoding":"base64"}})",
       error("6", -32602, "fs/write content is not valid base64: Invalid last symbol 108, offset 2.")},
      {R"({"id":7,"method":"fs/read_dir","params":{"path":null}})",
       error("7", -32602, "fs/readDir requires a string path")},
      {R"({"id":8,"method":"session/request_permission","params":{"sessionId":1}})",
       error("8", -32602, "session/request_permission requires a string sessionId")},
      // What the VM's files say, as internal errors.
      {R"({"id":9,"method":"fs/read","params":{"path":"a/b"}})", error("9", -32603, "Path must be absolute: a/b")},
      {R"({"id":9,"method":"fs/readDir","params":{"path":"/a/../b"}})",
       error("9", -32603, "Path must be normalized: /a/../b")},
      {R"({"id":9,"method":"fs/write","params":{"path":"/etc/velkor/x","content":""}})",
       error("9", -32603, "Path is read-only: /etc/velkor/x")},
      {R"({"id":9,"method":"fs/read","params":{"path":"/missing"}})",
       error("9", -32603, "ENOENT: no such file or directory: /missing", R"({"code":"ENOENT"})")},
  };
  // The cases share one VM. None of the writes succeeds, so their order does not matter.
  for (const auto& c : cases) EXPECT_EQ(env_.request(c.request), c.response) << c.request;
}

TEST_F(AcpHostTest, ARequestReachesOnlyTheVmItsScopeNamesOnItsOwnTransport) {
  // Puts real content behind the path, so a request that reached this VM by mistake would answer
  // "x" and not some other error.
  ASSERT_EQ(env_.request(R"({"id":1,"method":"fs/write","params":{"path":"/f","content":"x"}})"),
            R"({"id":1,"jsonrpc":"2.0","result":null})");
  const std::string gone = R"({"error":{"code":-32603,"message":"VM is no longer available"},"id":2,"jsonrpc":"2.0"})";
  const std::string read = R"({"id":2,"method":"fs/read","params":{"path":"/f"}})";
  // The first two scopes name no VM at all, the third one that was not entered. All three get the
  // same text, which does not tell the agent which it was.
  const OwnershipScope scopes[] = {
      OwnershipScope{Connection{"connection-1"}},
      OwnershipScope{Session{"connection-1", "session-1"}},
      AcpHostVm::vm_scope("vm-9"),
  };
  for (const auto& scope : scopes) EXPECT_EQ(env_.request(read, "", scope), gone) << scope.value.index();
  // The VM's id on another sidecar's transport is another VM.
  EXPECT_EQ(env_.run(dispatch_acp_host_request({env_.serial() + 1, AcpHostVm::vm_scope(), ""}, read)), gone);
  EXPECT_EQ(env_.run(dispatch_acp_host_request({env_.serial(), AcpHostVm::vm_scope(), ""}, read)),
            R"({"id":2,"jsonrpc":"2.0","result":{"content":"x"}})");
}

TEST_F(AcpHostTest, ReadsGiveTheWholeTextAWindowOfItsLinesOrItsBytes) {
  // Leaves the encoding out when it is empty, so the plain writes also cover a request without
  // that field.
  const auto write = [&](std::string path, std::string content, std::string encoding = "") {
    json::object params{{"path", path}, {"content", content}};
    if (!encoding.empty()) params.emplace("encoding", encoding);
    return env_.request(json_text::write(json::object{{"id", 1}, {"method", "fs/write"}, {"params", params}}));
  };
  ASSERT_EQ(write("/t", "l1\nl2\nl3\nl4"), R"({"id":1,"jsonrpc":"2.0","result":null})");
  ASSERT_EQ(write("/ab", "a\nb\n"), R"({"id":1,"jsonrpc":"2.0","result":null})");
  // The middle byte, ff, is not valid UTF-8 anywhere. That makes this file show the difference
  // between a text read, which replaces it, and a base64 read, which returns it intact.
  ASSERT_EQ(write("/bin", "Yf9i", "base64"), R"({"id":1,"jsonrpc":"2.0","result":null})");
  // Written as the bytes the base64 stands for.
  const auto bytes = env_.run(GuestFs(env_.vm()).read_file("/bin"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(testing::hex_of(*bytes), "61ff62");

  struct Case {
    std::string params;
    std::string content;
  };
  const Case cases[] = {
      {R"({"path":"/t"})", "l1\nl2\nl3\nl4"},
      {R"({"path":"/t","line":0,"limit":2})", "l1\nl2"},
      {R"({"path":"/t","line":3})", "l3\nl4"},
      {R"({"path":"/t","limit":-1})", ""},
      {R"({"path":"/t","line":2.9,"limit":1.9})", "l2"},
      {R"({"path":"/t","line":-5,"limit":1})", "l1"},
      {R"({"path":"/t","line":4,"limit":1e300})", "l4"},
      {R"({"path":"/t","line":5})", ""},
      {R"({"path":"/t","line":1e300})", ""},
      {R"({"path":"/t","line":null,"limit":null,"encoding":null})", "l1\nl2\nl3\nl4"},
      {R"({"path":"/t","line":2,"limit":1,"encoding":"base64"})", "bDEKbDIKbDMKbDQ="},
      {R"({"path":"/t","encoding":"utf-8","line":2,"limit":1})", "l2"},
      // The pieces are "a", "b" and an empty last one.
      {R"({"path":"/ab","line":2})", "b\n"},
      {R"({"path":"/ab","line":3})", ""},
      {R"({"path":"/bin"})",
       "a\xEF\xBF\xBD"
       "b"},
      {R"({"path":"/bin","encoding":"base64"})", "Yf9i"},
  };
  for (const auto& c : cases) {
    const std::string response =
        env_.request(fmt::format(R"({{"id":"r","method":"fs/read_text_file","params":{}}})", c.params));
    // The expected text is written by the JSON writer, so newlines and other characters in the
    // content are escaped without spelling the escapes out in the table.
    EXPECT_EQ(response, json_text::write(json::object{
                            {"id", "r"}, {"jsonrpc", "2.0"}, {"result", json::object{{"content", c.content}}}}))
        << c.params;
  }
}

TEST_F(AcpHostTest, ADirectoryListsItsEntriesWithTheirKindsAndPaths) {
  const GuestFs fs(env_.vm());
  // The parent has to come first: its children are made with the flag false, and /d does not exist
  // in a fresh VM.
  ASSERT_TRUE(env_.run(fs.mkdir("/d", false)));
  ASSERT_TRUE(env_.run(fs.mkdir("/d/sub", false)));
  ASSERT_TRUE(env_.run(fs.mkdir("/d/link", false)));  // listed as a symbolic link to a directory
  ASSERT_TRUE(env_.run(fs.write_file("/d/f", FileContent(std::string("x")))));
  const std::string listing = env_.request(R"({"id":7,"method":"fs/readDir","params":{"path":"/d"}})");
  const json::value got = parse(listing);
  // Collecting by name leaves the order of the listing open. The exact comparison below still
  // fails on an extra name, so "." and ".." must have been dropped.
  std::map<std::string, std::string> kinds;
  for (const auto& entry : got.at("result").at("entries").as_array()) {
    const std::string name(entry.at("name").as_string());
    EXPECT_EQ(entry.at("path").as_string(), "/d/" + name);
    kinds[name] = std::string(entry.at("type").as_string());
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"f", "file"}, {"link", "symlink"}, {"sub", "directory"}}))
      << listing;
  EXPECT_EQ(got.at("id"), json::value(7));

  // Under the root a child's path is "/" and its name.
  EXPECT_EQ(parse(env_.request(R"({"id":8,"method":"fs/read_dir","params":{"path":"/"}})")).at("result"),
            parse(R"({"entries":[{"name":"d","path":"/d","type":"directory"}]})"));
}

// The agent's options as a permission question carries them, and the reply a client gave.
TEST(PermissionOptions, TheReplyChoosesTheFirstFittingOptionOrNamesItsKind) {
  struct Case {
    std::string options;
    std::optional<std::string> reply;
    std::string chosen;
  };
  const std::string ab = R"([{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}])";
  // "always" stands for allow_always and "once" for allow_once. Anything else, a missing reply and
  // "Once" with a capital included, stands for reject_once, so doubt ends in a refusal. Entries
  // that are no objects or have no text id cannot be chosen by id. When no usable option fits, or
  // the options are no array, the answer names the kind itself.
  const Case cases[] = {
      {ab, "always", "b"},
      {ab, "once", "a"},
      {ab, "reject", "reject_once"},
      {ab, std::nullopt, "reject_once"},
      {ab, "Once", "reject_once"},
      // An option named like the reply is chosen whatever its kind, before a later one of the kind.
      {R"([{"optionId":"always","kind":"reject_once"},{"optionId":"b","kind":"allow_always"}])", "always", "always"},
      {R"([{"optionId":"allow_once","kind":"x"},{"optionId":"a","kind":"allow_once"}])", "once", "allow_once"},
      {R"([{"kind":"allow_once"},{"optionId":7,"kind":"allow_once"},{},"x",{"optionId":"n","kind":"reject_once"}])",
       "once", "allow_once"},
      {R"([{},"x",{"optionId":"n","kind":"reject_once"}])", std::nullopt, "n"},
      {"[]", "always", "allow_always"},
      {R"(["always","once"])", "once", "allow_once"},
      {R"({"optionId":"a"})", "once", "allow_once"},
      {"null", "reject", "reject_once"},
  };
  for (const auto& c : cases) {
    json::object params{{"sessionId", "s1"}, {"options", parse(c.options)}};
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> reply = c.reply ? std::optional<std::string_view>(*c.reply) : std::nullopt;
    EXPECT_EQ(json_text::write(build_acp_permission_result(permission_option_kind(reply), params)),
              fmt::format(R"({{"outcome":{{"optionId":"{}","outcome":"selected"}}}})", c.chosen))
        << c.options << " " << c.reply.value_or("<none>");
  }
  // Params without any options behave like an empty list. The first argument is the kind itself,
  // not the client's reply.
  EXPECT_EQ(json_text::write(build_acp_permission_result("allow_once", json::object{})),
            R"({"outcome":{"optionId":"allow_once","outcome":"selected"}})");
}

TEST_F(AcpHostTest, APermissionCallbackReachesTheSessionsClientsAndCarriesTheirAnswer) {
  env_.add_session("s1");
  auto questions = env_.questions("s1");
  // The sidecar sends the params as JSON text. The client gets them parsed and whole, the unknown
  // "x" included, with the description also lifted out into its own field.
  const std::int64_t id = env_.send_callback(
      acp::AcpCallback{acp::AcpPermissionCallback{"s1", "p1", R"({"description":"Run ls?","x":1})"}});
  auto question = env_.run(questions.next());
  ASSERT_TRUE(question);
  EXPECT_EQ(question->permission_id, "p1");
  EXPECT_EQ(question->description, std::optional<std::string>("Run ls?"));
  EXPECT_EQ(question->params, parse(R"({"description":"Run ls?","x":1})"));
  EXPECT_FALSE(env_.answered(id)) << "the question waits for its answer";

  // Answering is what completes the waiting callback. The client's own result says by which way
  // the reply went, here the sidecar's request.
  auto responded = env_.run(Sessions(env_.vm()).respond_permission("s1", "p1", PermissionReply::Always));
  ASSERT_TRUE(responded);
  EXPECT_EQ(responded->result, parse(R"({"permissionId":"p1","reply":"always","via":"sidecar-request"})"));
  const auto answer = env_.answer(id);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->namespace_, acp::acp_namespace);
  // In BARE a union starts with its tag and a string with its length: 00 is the permission
  // response, 02 7031 is "p1", 06 616c77617973 is "always".
  EXPECT_EQ(testing::hex_of(answer->payload), "0002703106616c77617973");

  // Params that are no JSON reach the clients as the empty object.
  const std::int64_t broken = env_.send_callback(acp::AcpCallback{acp::AcpPermissionCallback{"s1", "p2", "{not json"}});
  question = env_.run(questions.next());
  ASSERT_TRUE(question);
  EXPECT_EQ(question->params, json::value(json::object{}));
  ASSERT_TRUE(env_.run(Sessions(env_.vm()).respond_permission("s1", "p2", PermissionReply::Once)));
  EXPECT_EQ(env_.reply_word(broken), "p2 once");

  // An unknown session, and a scope that names no VM, get "reject" without anyone being asked.
  EXPECT_EQ(env_.reply_word(env_.send_callback(acp::AcpCallback{acp::AcpPermissionCallback{"zz", "p3", "{}"}})),
            "p3 reject");
  // Session s1 exists, so the scope is what gets this one rejected: without a VM id there is no VM
  // in which to look the session up.
  EXPECT_EQ(env_.reply_word(env_.send_callback(acp::AcpCallback{acp::AcpPermissionCallback{"s1", "p4", "{}"}},
                                               OwnershipScope{Session{"connection-1", "session-1"}})),
            "p4 reject");
}

TEST_F(AcpHostTest, AJsonRpcQuestionGetsAFreshIdAndTheOptionItsAnswerChooses) {
  env_.add_session("s1");
  auto questions = env_.questions("s1");
  // The agent's own permissionId, "mine", stays in the params the client sees but does not become
  // the question's id. Otherwise asking the same thing twice would make two questions with one id.
  const std::string request =
      R"({"id":11,"jsonrpc":"2.0","method":"session/request_permission","params":{"sessionId":"s1","permissionId":"mine",)"
      R"("options":[{"optionId":"a","kind":"allow_once"},{"optionId":"b","kind":"allow_always"}]}})";
  // The shape of a random UUID: the third group starts with the version digit 4, the fourth with
  // 8, 9, a or b for the variant.
  const std::regex fresh("acp-permission-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  // The request offers no option of the kind reject_once, so the last reply falls back to that
  // kind's name.
  const std::pair<PermissionReply, std::string> answers[] = {
      {PermissionReply::Once, "a"}, {PermissionReply::Always, "b"}, {PermissionReply::Reject, "reject_once"}};
  for (const auto& [reply, chosen] : answers) {
    const std::int64_t id = env_.send_request(request);
    auto question = env_.run(questions.next());
    ASSERT_TRUE(question);
    EXPECT_TRUE(std::regex_match(question->permission_id, fresh)) << question->permission_id;
    ids.insert(question->permission_id);
    EXPECT_EQ(question->params, parse(request).at("params"));
    // The client has to reply under the fresh id it was shown, while the agent's answer below
    // carries the JSON-RPC id, 11.
    ASSERT_TRUE(env_.run(Sessions(env_.vm()).respond_permission("s1", question->permission_id, reply)));
    EXPECT_EQ(
        env_.response_of(id),
        fmt::format(R"({{"id":11,"jsonrpc":"2.0","result":{{"outcome":{{"optionId":"{}","outcome":"selected"}}}}}})",
                    chosen));
  }
  EXPECT_EQ(ids.size(), 3u) << "the same request asked again is a new question";

  // Nobody to ask: rejected at once.
  EXPECT_EQ(env_.request(R"({"id":12,"method":"session/request_permission","params":{"sessionId":"zz"}})"),
            R"({"id":12,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject_once","outcome":"selected"}}})");
}

TEST_F(AcpHostTest, AQuestionOnAnotherSessionThanTheAgentsOwnIsRejectedUnasked) {
  const log::Capture logs;
  env_.add_session("s1");
  auto questions = env_.questions("s1");
  const std::string on_s1 =
      R"({"id":1,"method":"session/request_permission","params":{"sessionId":"s1","options":[{"optionId":"no","kind":"reject_once"}]}})";
  // The request is attested as s2's but asks on s1. The refusal still picks from the agent's own
  // options, hence "no" and not "reject_once".
  EXPECT_EQ(env_.request(on_s1, "s2"),
            R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"no","outcome":"selected"}}})");
  // Merges the fields of every warning from this target. The exact comparison therefore also fails
  // if some other warning with different fields was logged.
  std::map<std::string, std::string> fields;
  for (const auto& e : logs.events())
    if (e.level == log::Level::Warn && e.target == "velkor::client::acp_host")
      fields.insert(e.fields.begin(), e.fields.end());
  EXPECT_EQ(fields, (std::map<std::string, std::string>{{"attested_session_id", "s2"}, {"session_id", "s1"}}));

  // The agent of s1 itself is asked, and its question is the first the clients see.
  const std::int64_t own = env_.send_request(on_s1, "s1");
  // Had the rejected question been delivered, it would come out of the stream here, the reply
  // would go to it, and `own` would stay unanswered below.
  auto question = env_.run(questions.next());
  ASSERT_TRUE(question);
  ASSERT_TRUE(env_.run(Sessions(env_.vm()).respond_permission("s1", question->permission_id, PermissionReply::Once)));
  // The one option offered is a refusal, so the reply "once" finds none that fits and the kind's
  // name is sent.
  EXPECT_EQ(env_.response_of(own),
            R"({"id":1,"jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_once","outcome":"selected"}}})");
}

TEST(AcpHostShutdown, AVmThatShutDownAnswersNoFileMethodAndAsksNobody) {
  // Both ways of shutting down must leave the same state behind, so the same checks run after
  // each.
  for (const bool now : {false, true}) {
    AcpHostVm env(now ? "acp-host-now" : "acp-host-down");
    env.add_session("s1");
    auto questions = env.questions("s1");
    // The routers hold a weak pointer, so being entered there does not keep a VM alive. A missing
    // entry becomes an empty pointer and fails the comparison instead of crashing.
    ASSERT_EQ(vm_permission_routers().find(env.serial(), "vm-1").value_or(std::weak_ptr<VelkorInner>()).lock(),
              env.vm().shared());
    if (now) env.vm().shutdown_now();
    else runtime::block_on(env.scripted().runtime().loop(1), env.vm().shutdown());
    // The test still holds the VM, so the entry is gone because shutdown removed it, not because
    // the weak pointer ran out.
    EXPECT_FALSE(vm_permission_routers().find(env.serial(), "vm-1")) << now;

    // The root exists in any case, so the error can come from the lookup of the VM alone. The
    // transport itself still carries requests and answers after the shutdown.
    EXPECT_EQ(env.request(R"({"id":1,"method":"fs/read","params":{"path":"/"}})"),
              R"({"error":{"code":-32603,"message":"VM is no longer available"},"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(env.reply_word(env.send_callback(acp::AcpCallback{acp::AcpPermissionCallback{"s1", "p1", "{}"}})),
              "p1 reject");
    // The session's clients saw nothing of it: the next question they see is this one.
    auto direct = runtime::spawn(env.scripted().runtime().loop(1),
                                 Sessions(env.vm()).deliver_sidecar_permission_request("s1", "p2", json::object{}));
    // The delivery above bypasses the routers and is spawned, because it finishes only once the
    // client has replied. Waiting for it first would block for good.
    auto question = env.run(questions.next());
    ASSERT_TRUE(question);
    EXPECT_EQ(question->permission_id, "p2");
    ASSERT_TRUE(env.run(Sessions(env.vm()).respond_permission("s1", "p2", PermissionReply::Once)));
    // Takes the handle as a parameter so that it lives in the coroutine's frame across the join,
    // and unwraps the join's result to the reply itself.
    const auto joined = [](runtime::JoinHandle<std::optional<std::string>> handle) -> Task<std::optional<std::string>> {
      co_return (co_await handle.join()).value();
    };
    EXPECT_EQ(env.run(joined(std::move(direct))), std::optional<std::string>("once"));
  }
}

TEST_F(AcpHostTest, AnAnswerTooLargeForItsFrameBecomesAnErrorWithTheRequestsId) {
  const auto transport = env_.vm().inner().transport;
  constexpr std::uint64_t kLimit = 64 * 1024;
  // A small limit lets requests and files of moderate size produce answers that do not fit, while
  // the requests themselves still do.
  transport->set_max_frame_bytes(kLimit);
  // What is left for the response text once the envelope and the scope have taken their share of
  // the frame. It depends on the scope, so it is computed with the one the requests use.
  const std::size_t budget = acp_response_budget(AcpHostVm::vm_scope(), kLimit);
  // `size` is that of the answer that did not fit, not of the error replacing it.
  const auto too_large = [&](std::size_t size, std::string id) {
    return fmt::format(
        R"({{"error":{{"code":-32603,"message":"ACP host response is {} bytes, limit is {}"}},"id":{},"jsonrpc":"2.0"}})",
        size, budget, id);
  };

  // An unknown method's error names the method twice: 100 bytes and twice the method.
  const std::string method(40'000, 'm');
  // The request takes a little over 40,000 bytes and fits, but its error takes 100 + 2 * 40,000 =
  // 80,100 and exceeds the limit of 65,536.
  EXPECT_EQ(shown(env_.request(fmt::format(R"({{"id":5,"method":"{}"}})", method))),
            too_large(100 + 2 * method.size(), "5"));

  // A file of control characters reads as six times its size, each character escaped.
  ASSERT_TRUE(env_.run(GuestFs(env_.vm()).write_file("/ctl", FileContent(std::string(20'000, '\x01')))));
  EXPECT_EQ(shown(env_.request(R"({"id":"r","method":"fs/read","params":{"path":"/ctl"}})")),
            too_large(50 + 6 * 20'000, R"("r")"));

  // What fits goes out as it is, up to the last byte of the budget: an unknown method's error of
  // `size` bytes, with an id of no letter or one and a method that makes up the rest.
  const auto unknown = [&](std::size_t size) {
    // The method counts twice in the error and so adds an even number of bytes; a one-letter id
    // makes up an odd rest. For a rest of 7 the id is "i" and the method "mmm": 1 + 2 * 3.
    const std::size_t rest = size - 101;  // the error with an empty method and an empty text id
    return fmt::format(R"({{"id":"{}","method":"{}"}})", std::string(rest % 2, 'i'), std::string(rest / 2, 'm'));
  };
  const std::string at_budget = env_.request(unknown(budget));
  EXPECT_EQ(at_budget.size(), budget);
  EXPECT_TRUE(at_budget.starts_with(R"({"error":{"code":-32601,)"));
  // One byte more turns the same kind of answer into the size error. The expected id repeats the
  // parity rule of `unknown`, since the error must carry whichever id was sent.
  EXPECT_EQ(shown(env_.request(unknown(budget + 1))),
            too_large(budget + 1, (budget + 1 - 101) % 2 == 1 ? R"("i")" : R"("")"));
  // Checks the budget from the other side by encoding a frame around a response of exactly that
  // size. If the budget left too little room for the envelope, encoding would fail here.
  const auto frame = transport->encode_wire_frame(
      ProtocolFrame{SidecarResponseFrame{
          protocol_schema(), 1, AcpHostVm::vm_scope(),
          SidecarResponsePayload{acp::callback_response_envelope(
              acp::AcpCallbackResponse{acp::AcpHostRequestCallbackResponse{std::string(budget, 'x')}})}}},
      std::nullopt);
  EXPECT_TRUE(frame) << "a response of the whole budget fits its frame";

  // An id too long to repeat in any answer leaves the fixed text.
  EXPECT_EQ(shown(env_.run(
                dispatch_acp_host_request({env_.serial(), AcpHostVm::vm_scope(), ""},
                                          fmt::format(R"({{"id":"{}","method":"x"}})", std::string(300, 'i')), 200))),
            kAcpErrorResponseFallback);
}

TEST(AcpHostPaths, NormalisingKeepsAbsolutePathsAbsoluteAndRelativeOnesRelative) {
  // Empty and "." parts are dropped and ".." removes the part before it: "/a/./b/../c" loses b and
  // becomes "/a/c". With nothing left to remove, ".." is dropped as well, so "/.." stays at the
  // root and "a/../.." ends empty, not as "." or "..".
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/../x", "/x"}, {"a//b/", "a/b"}, {"/", "/"},        {"/..", "/"}, {"", ""}, {"..", ""},
      {"a/../..", ""},         {"./a/.", "a"},  {"//a//", "/a"},  {"/a/b/..", "/a"},
  };
  for (const auto& [path, normal] : cases) EXPECT_EQ(normalize_guest_path(path), normal) << path;
}

TEST(AcpDispatchErrors, AClientErrorAnywhereInTheChainDecidesElseTheOutermostMessage) {
  // A kernel error gives its message as the text and its code as data, the form in which a missing
  // file reaches the agent as ENOENT.
  const AcpDispatchError kernel =
      AcpDispatchError::from(ClientError(client_error::Kernel{"EACCES", "EACCES: denied"}).into_error());
  EXPECT_EQ(kernel.message, "EACCES: denied");
  EXPECT_EQ(kernel.data, std::optional<json::value>(parse(R"({"code":"EACCES"})")));
  // The added context is left out, because the client error beneath it says more. Being no kernel
  // error, it has no code to put in the data.
  const AcpDispatchError wrapped =
      AcpDispatchError::from(ClientError(client_error::SessionNotFound{"s9"}).into_error().context("while asking"));
  EXPECT_EQ(wrapped.message, "session not found: s9");
  EXPECT_FALSE(wrapped.data);
  // With no client error in the chain, the outermost context is the message, and the inner
  // "sidecar error: closed" does not reach the agent.
  const AcpDispatchError plain =
      AcpDispatchError::from(Error("sidecar error: closed").context("guest filesystem call failed"));
  EXPECT_EQ(plain.message, "guest filesystem call failed");
  EXPECT_EQ(plain.code, kJsonRpcInternalError);
}

}  // namespace
}  // namespace velkor::client
