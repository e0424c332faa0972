// A 1 MiB answer through `vmFetch`, against fetching it from the loopback server directly, in the
// same run.
//
// The server is a thread of this program (tests/testing/loopback_server.h): it answers every request on
// its loopback port with the same 1 MiB body (Content-Length, then the connection closed). Through vmFetch: one action event to
// the built plug-in loaded by the devkit host, the worker, the fetch request to the devkit sidecar,
// which makes the HTTP request itself, and the answer back as JSON with a base64 body, decoded and
// encoded again into the reply. Directly: connect, send the same request, read the whole answer.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_writer.h"
#include "loaded_actor.h"
#include "testing/loopback_server.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velkor {
namespace {

constexpr std::size_t kBodyBytes = 1 << 20;

using testing::LoopbackServer;

// Every request is answered with the same 1 MiB body.
LoopbackServer& server() {
  static LoopbackServer s([](std::string_view) {
    static const std::string answer = [] {
      std::string body(kBodyBytes, 'x');
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
      return LoopbackServer::answer("HTTP/1.1 200 OK", body, "Content-Type: application/octet-stream\r\n");
    }();
    return answer;
  });
  return s;
}

// One request, the whole answer read; its size, or 0 on a failure.
std::size_t fetch_directly(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::size_t got = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
      got = answer.size();
    }
  }
  ::close(fd);
  return got;
}

using bench::LoadedActor;

void BM_VmFetchOneMiB(benchmark::State& state) {
  static LoadedActor actor;
  if (!actor.error.empty()) return state.SkipWithError(actor.error.c_str());
  if (server().port() == 0) return state.SkipWithError("no loopback server");
  Bytes args;
  cbor::Writer w(args);
  w.array(2);
  w.unsigned_int(server().port());
  w.text("/big");
  for (auto _ : state)
    if (auto error = actor.call("vmFetch", args); !error.empty()) return state.SkipWithError(error.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}

void BM_LoopbackFetchOneMiB(benchmark::State& state) {
  if (server().port() == 0) return state.SkipWithError("no loopback server");
  for (auto _ : state)
    if (fetch_directly(server().port()) < kBodyBytes) return state.SkipWithError("short answer");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBodyBytes));
}

BENCHMARK(BM_VmFetchOneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackFetchOneMiB)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor

BENCHMARK_MAIN();
