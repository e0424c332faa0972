// The velkor-dev-sidecar program over a socket pair, the test in the plug-in's place (dev_sidecar.h):
// it brings a VM up (a JS-bridge root, one mount kept in memory), sends guest filesystem requests and
// fetches, and answers the program's JS-bridge calls from an in-memory filesystem of its own.
#include "devkit/dev_sidecar.h"

#include "devkit/answer_text.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::devkit::test {
namespace {

using namespace velkor::sidecar;
using Op = GuestFilesystemOperation;

// The cases run in order over one VM and build on each other: /d is made, /d/f written, moved to
// /d/g and removed with its folder, so the later read of /d/g has to fail. Moving or dropping a
// case changes what the following ones find.
TEST_F(DevSidecar, TheRootsRequestsBecomeJsBridgeCallsAndTheMountsDoNot) {
  start();
  struct Case {
    GuestFilesystemCallRequest request;
    // The calls in the order the program made them, as operation, blank and JSON arguments; empty
    // where the mount at /data answers by itself.
    std::vector<std::string> calls;
    std::string answer;
  };
  // Content crosses the bridge in base64: "hi" becomes aGk=. The modes are decimal, 33188 being
  // octal 100644 and 16877 octal 40755. Listing / makes no stat call and shows size 0, whereas the
  // recursive listing stats /d/f and shows 2. A recursive removal is split into single calls:
  // lstat, listing, the file, then the emptied folder.
  const Case cases[] = {
      {{.operation = Op::CreateDir, .path = "/d"}, {R"(mkdir {"path":"/d","recursive":false})"}, "ok"},
      {{.operation = Op::WriteFile, .path = "/d/f", .content = "hi"},
       {R"(writeFile {"content":"aGk=","path":"/d/f"})"},
       "ok"},
      {{.operation = Op::ReadFile, .path = "/d/f"}, {R"(readFile {"path":"/d/f"})"}, "content aGk= Base64"},
      {{.operation = Op::Exists, .path = "/d/f"}, {R"(exists {"path":"/d/f"})"}, "exists true"},
      {{.operation = Op::Stat, .path = "/d/f"}, {R"(stat {"path":"/d/f"})"}, "stat mode 33188 size 2 nlink 1 file"},
      {{.operation = Op::Lstat, .path = "/d"}, {R"(lstat {"path":"/d"})"}, "stat mode 16877 size 0 nlink 2 dir"},
      {{.operation = Op::ReadDir, .path = "/"},
       {R"(readDir {"path":"/"})"},
       "entries d /d F 0, home /home F 0, root /root F 0, tmp /tmp F 0, workspace /workspace F 0"},
      {{.operation = Op::ReadDirRecursive, .path = "/d"},
       {R"(readDirWithTypes {"path":"/d"})", R"(stat {"path":"/d/f"})"},
       "entries f /d/f F 2"},
      {{.operation = Op::Move, .path = "/d/f", .destination_path = "/d/g"},
       {R"(rename {"newPath":"/d/g","oldPath":"/d/f"})"},
       "ok"},
      {{.operation = Op::Remove, .path = "/d", .recursive = true},
       {R"(lstat {"path":"/d"})", R"(readDirWithTypes {"path":"/d"})", R"(removeFile {"path":"/d/g"})",
        R"(removeDir {"path":"/d"})"},
       "ok"},
      {{.operation = Op::ReadFile, .path = "/d/g"},
       {R"(readFile {"path":"/d/g"})"},
       "[ENOENT] ENOENT: no such file or directory: /d/g"},
      {{.operation = Op::WriteFile, .path = "/data/x", .content = "aGk=", .encoding = ContentEncoding::Base64},
       {},
       "ok"},
      {{.operation = Op::ReadDirRecursive, .path = "/data"}, {}, "entries x /data/x F 2"},
      {{.operation = Op::Move, .path = "/data/x", .destination_path = "/x"},
       {},
       "[EXDEV] EXDEV: cannot move across mounts: /data/x -> /x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(answer_to(guest(c.request))), c.answer)
        << codec::enum_name(c.request.operation) << " " << c.request.path;
    // Read after the answer, when this case's calls have been made. The expected list holds
    // nothing of earlier cases, so take_calls has to empty what it hands over.
    EXPECT_EQ(take_calls(), c.calls) << codec::enum_name(c.request.operation) << " " << c.request.path;
  }
}

// The test plays the bridge by hand here: it collects both calls unanswered, then serves them in
// the reverse order of the requests.
TEST_F(DevSidecar, ARequestWaitingForTheBridgeHoldsUpNoOther) {
  start();
  // Puts the file straight into the in-memory filesystem, so that no frame of the program is used
  // up before the two requests.
  ASSERT_TRUE(bridge_.call("writeFile", json::parse(R"({"path":"/f","content":"aGk="})").value().as_object()));
  const std::int64_t slow = guest({.operation = Op::ReadFile, .path = "/f"});
  const std::int64_t quick = guest({.operation = Op::Exists, .path = "/f"});
  std::optional<SidecarRequestFrame> read_call, exists_call;
  // The two calls may arrive in either order, so they are told apart by operation. Two of one kind
  // would leave the other variable empty, which the check after the loop catches.
  for (int i = 0; i < 2; ++i) {
    std::optional<ProtocolFrame> frame = next();
    ASSERT_TRUE(frame && std::holds_alternative<SidecarRequestFrame>(frame->value));
    const auto& call = std::get<SidecarRequestFrame>(frame->value);
    (std::get<JsBridgeCallRequest>(call.payload.value).operation == "readFile" ? read_call : exists_call) = call;
  }
  ASSERT_TRUE(read_call && exists_call);
  // An answer nobody waits for, and one that is not the waiting call's, are passed over.
  write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), 999, OwnershipScope{kVm},
                                           {JsBridgeResultResponse{"nobody's", "false", std::nullopt}}}});
  // This one carries the right request id but a foreign call id. Both strays say false, so the
  // "exists true" below proves that neither was taken.
  write(ProtocolFrame{SidecarResponseFrame{protocol_schema(), exists_call->request_id, OwnershipScope{kVm},
                                           {JsBridgeResultResponse{"another call's", "false", std::nullopt}}}});
  serve(*exists_call);
  std::optional<ProtocolFrame> frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  // The later request is answered first, while the read is still open.
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, quick);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload), "exists true");
  serve(*read_call);
  frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, slow);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload), "content aGk= Base64");
}

TEST_F(DevSidecar, TheEndOfInputFailsTheWaitingCallAndEndsTheProgram) {
  start();
  const std::int64_t id = guest({.operation = Op::Stat, .path = "/"});
  // Once the stat call has come out, the request is known to be waiting for the bridge when the
  // input ends.
  std::optional<ProtocolFrame> frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<SidecarRequestFrame>(frame->value));
  ::shutdown(fd_, SHUT_WR);
  // Just the test's sending half was shut down, so the last answer can still be read from the
  // socket.
  frame = next();
  ASSERT_TRUE(frame && std::holds_alternative<ResponseFrame>(frame->value));
  EXPECT_EQ(std::get<ResponseFrame>(frame->value).request_id, id);
  EXPECT_EQ(answer_text(std::get<ResponseFrame>(frame->value).payload),
            "[EIO] EIO: the input ended before the answer to the JS-bridge call stat");
  EXPECT_EQ(exit_status(), 0);
}

TEST_F(DevSidecar, WhatExceedsTheAnnouncedFrameLimitIsRefusedWithEfbig) {
  start({"VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES=4096"});
  const std::string text(3060, 'x');  // fits a request frame of 4096 bytes; its 4080 bytes of base64 do not
  EXPECT_EQ(answer_text(answer_to(guest({.operation = Op::WriteFile, .path = "/data/big", .content = text}))), "ok");
  // Reading it back takes 3060 / 3 * 4 = 4080 bytes for the content, which leaves 16 of the 4096
  // for the rest of the frame. The request gets an error in place of the answer that is too long.
  const std::string answer = answer_text(answer_to(guest({.operation = Op::ReadFile, .path = "/data/big"})));
  EXPECT_TRUE(answer.starts_with("[EFBIG] protocol frame is ")) << answer;
  // This request fits, but the bridge call made from it does not, and the error comes worded as a
  // filesystem error.
  const std::string call = answer_text(answer_to(guest({.operation = Op::WriteFile, .path = "/big", .content = text})));
  EXPECT_TRUE(call.starts_with("[EFBIG] EFBIG: protocol frame is ")) << call;
  // The oversized call was refused before it was sent, and the write to /data concerned the mount,
  // so the bridge saw nothing.
  EXPECT_EQ(take_calls(), std::vector<std::string>{});
}

TEST_F(DevSidecar, UnderASmallFrameLimitAProgramsOutputComesWholeInEventsThatFit) {
  start({"VELKOR_DEV_SIDECAR_MAX_FRAME_BYTES=4096"});
  ExecuteRequest program;
  program.process_id = "big-output";
  program.command = "sh";
  // Writes 20004 bytes, nearly five times the limit, so one event cannot hold them; the closing
  // line shows that the tail is not lost.
  program.args = {"-c", "head -c 20000 /dev/zero | tr '\\0' x; echo end"};
  const ResponsePayload started = answer_to(send(OwnershipScope{kVm}, {program}));
  // These two codes are taken to mean that the program cannot be run here, and the test is
  // skipped. A rejection with another code fails at the next check.
  if (const auto* r = std::get_if<RejectedResponse>(&started.value); r && (r->code == "ENOSYS" || r->code == "ENOENT"))
    GTEST_SKIP() << r->message;
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started.value)) << answer_text(started);
  EXPECT_TRUE(heard(std::string(20000, 'x') + "end\n"));
}

TEST_F(DevSidecar, AFetchReachesTheVmsOwnPortOnAWorkerAndHoldsUpNoOtherRequest) {
  start();
  // A server in the VM that answers once it is told to, after saying it has a request.
  const std::string script =
      "import socket, sys\ns = socket.socket()\ns.bind(('127.0.0.1', 38124))\ns.listen()\nprint('listening', flush=True)\n"
      "c, _ = s.accept()\nc.recv(65536)\nprint('got', flush=True)\nsys.stdin.readline()\n"
      "c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nhi')\nc.close()";
  ExecuteRequest server;
  server.process_id = "server";
  server.command = "python3";
  server.args = {"-c", script};
  const ResponsePayload started = answer_to(send(OwnershipScope{kVm}, {server}));
  if (const auto* r = std::get_if<RejectedResponse>(&started.value); r && (r->code == "ENOSYS" || r->code == "ENOENT"))
    GTEST_SKIP() << r->message;
  ASSERT_TRUE(std::holds_alternative<ProcessStartedResponse>(started.value)) << answer_text(started);
  // The port has to be listening before the fetch is sent, or the connection would be refused.
  ASSERT_TRUE(heard("listening\n"));

  const VmFetchRequest fetch{.port = 38124, .method = "GET", .path = "/", .headers_json = "{}"};
  const std::int64_t fetched = send(OwnershipScope{kVm}, {fetch});
  // From here the server holds the request and stays silent until its standard input gets a line,
  // so the fetch is surely open during the checks that follow.
  ASSERT_TRUE(heard("got\n"));
  // Under a VM the sidecar does not know, nothing is fetched.
  EXPECT_EQ(answer_text(answer_to(send(OwnershipScope{VmOwnership{"connection-1", "session-1", "vm-9"}}, {fetch}))),
            "[not_found] no such VM");
  EXPECT_EQ(answer_text(answer_to(guest({.operation = Op::Exists, .path = "/data"}))), "exists true");
  EXPECT_FALSE(answers_.contains(fetched));
  // Ends the script's readline, after which it sends the HTTP answer.
  answer_to(send(OwnershipScope{kVm}, {WriteStdinRequest{"server", Bytes(std::string_view("go\n"))}}));
  EXPECT_EQ(answer_to(fetched),
            (ResponsePayload{VmFetchResponse{
                R"({"status":200,"statusText":"OK","headers":[["Content-Length","2"]],"body":"aGk="})"}}));
  // A port the VM does not serve is refused, whatever this host has there.
  const VmFetchRequest closed{.port = 38125, .method = "GET", .path = "/", .headers_json = "{}"};
  EXPECT_TRUE(answer_text(answer_to(send(OwnershipScope{kVm}, {closed}))).starts_with("[ECONNREFUSED]"));
}

}  // namespace
}  // namespace velkor::devkit::test
