// A 1 MiB answer through `vmFetch`, against fetching it directly, in the same run.
//
// The server is the same small program both ways (tests/testing/vm_http_server.h): it answers every
// request on its loopback port with the same 1 MiB body (Content-Length, then the connection closed).
// Through vmFetch it runs in the actor's VM, whose ports are its own: one action event to the built
// plug-in loaded by the devkit host, the worker, the fetch request to the devkit sidecar, which
// connects inside the VM and makes the HTTP request itself, and the answer back as JSON with a base64
// body, decoded and encoded again into the reply. Directly it runs on this host: connect, send the same
// request, read the whole answer.
//
// Both sides check what they got, each reading its answer once: the direct answer's status and body
// against the body the server sends; every reply of vmFetch against the first one, which was checked
// field by field. The heap is set up alike for both (heap_settings.cc), so neither side's large
// buffers come fresh from the kernel because of what ran before it.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_view.h"
#include "codec/cbor_writer.h"
#include "support/base64.h"
#include "loaded_actor.h"
#include "testing/vm_http_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

extern char** environ;

namespace velkor {
namespace {

constexpr std::size_t kBodyBytes = 1 << 20;
constexpr std::uint16_t kVmPort = 8080;

// The server on this host (on a free port), once it listens.
struct HostServer {
  pid_t pid = -1;
  int out = -1;  // its output, open as long as it runs
  std::uint16_t port = 0;
  HostServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    static const std::string script = testing::vm_http_server(0, "bench", "200 OK", kBodyBytes, false);
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // "port N\nlistening\n"
    std::string said;
    char buf[64];
    for (ssize_t n; pid > 0 && said.find("listening") == std::string::npos && (n = ::read(out, buf, sizeof buf)) != 0;)
      if (n > 0) said.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    if (said.find("listening") == std::string::npos || !said.starts_with("port ")) return;
    port = static_cast<std::uint16_t>(std::stoi(said.substr(5)));
  }
  ~HostServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }
};

// The body the server sends: kBodyBytes of a to z.
const std::string& body() {
  static const std::string text = [] {
    std::string out(kBodyBytes, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
  }();
  return text;
}

// One request, the whole answer read; empty when it is a 200 with the server's body.
std::string fetch_directly(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!answer.starts_with("HTTP/1.1 200 ")) return "not a 200 answer";
  const std::size_t head = answer.find("\r\n\r\n");
  if (head == std::string::npos || std::string_view(answer).substr(head + 4) != body()) return "another body";
  return {};
}

// The member `key` of a CBOR map, or none.
std::optional<cbor::View> member(cbor::View map, std::string_view key) {
  if (map.kind() != cbor::View::Kind::Map) return std::nullopt;
  for (const auto [k, v] : map.entries())
    if (k.kind() == cbor::View::Kind::Text && k.string_equals(key)) return v;
  return std::nullopt;
}

// Empty when a reply of vmFetch is a 200 whose body is the server's: {"status", "body":
// ["$Uint8Array", base64], ...}.
std::string check_fetch_reply(std::span<const std::uint8_t> reply) {
  using Kind = cbor::View::Kind;
  const auto item = cbor::View::first(reply);
  if (!item) return "the reply is not CBOR";
  const auto status = member(*item, "status");
  if (!status || status->kind() != Kind::Integer || status->integer().value() != 200) return "not a 200 answer";
  const auto got = member(*item, "body");
  if (!got || got->kind() != Kind::Array || got->count() != 2) return "no body";
  auto text = got->elements().begin();
  ++text;
  const std::string& b = body();
  const std::string encoded = base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
  if ((*text).kind() != Kind::Text || !(*text).string_equals(encoded)) return "another body";
  return {};
}

using bench::LoadedActor;

// The actor, its VM serving kVmPort.
struct Guest {
  LoadedActor actor;
  std::string error;
  Guest() {
    if (!actor.error.empty()) {
      error = actor.error;
      return;
    }
    Bytes spawn;
    cbor::Writer w(spawn);
    w.array(2);
    w.text("python3");
    w.array(2);
    w.text("-c");
    w.text(testing::vm_http_server(kVmPort, "bench", "200 OK", kBodyBytes, false));
    if (error = actor.call("spawn", spawn); !error.empty()) return;
    Bytes wait;
    cbor::Writer v(wait);
    v.array(1);
    v.text(fmt::format("python3 -c \"import socket, time\nwhile True:\n  try:\n    socket.create_connection(('127.0.0.1', {})).close(); "
                       "break\n  except OSError: time.sleep(0.05)\"",
                       kVmPort));
    error = actor.call("exec", wait);
  }
};

void BM_VmFetchOneMiB(benchmark::State& state) {
  static Guest guest;
  if (!guest.error.empty()) return state.SkipWithError(guest.error.c_str());
  Bytes args;
  cbor::Writer w(args);
  w.array(2);
  w.unsigned_int(kVmPort);
  w.text("/big");
  std::string error;
  auto first = guest.actor.reply_to("vmFetch", args, error);
  if (!first) return state.SkipWithError(error.c_str());
  if (error = check_fetch_reply(first->span()); !error.empty()) return state.SkipWithError(error.c_str());
  guest.actor.expect_replies(std::move(*first));
  for (auto _ : state)
    if (error = guest.actor.call("vmFetch", args); !error.empty()) break;
  guest.actor.check_replies(nullptr);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}

void BM_LoopbackFetchOneMiB(benchmark::State& state) {
  static HostServer server;
  if (server.port == 0) return state.SkipWithError("no server on this host");
  for (auto _ : state)
    if (auto error = fetch_directly(server.port); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}

BENCHMARK(BM_VmFetchOneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackFetchOneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
