// A 1 MiB answer through `vmFetch`, against fetching it from the loopback server directly, in the
// same run.
//
// The server is a thread of this program: it answers every request on its loopback port with the
// same 1 MiB body (Content-Length, then the connection closed). Through vmFetch: one action event to
// the built plug-in loaded by the devkit host, the worker, the fetch request to the devkit sidecar,
// which makes the HTTP request itself, and the answer back as JSON with a base64 body, decoded and
// encoded again into the reply. Directly: connect, send the same request, read the whole answer.

#include "actor-plugin-abi/host_event.h"
#include "codec/cbor_writer.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace velkor {
namespace {

constexpr std::size_t kBodyBytes = 1 << 20;

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    std::string body(kBodyBytes, 'x');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    answer_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      for (std::size_t sent = 0; sent < answer_.size();) {
        const ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LoopbackServer& server() {
  static LoopbackServer s;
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

struct LoadedActor {
  std::unique_ptr<devkit::PluginLibrary> library;
  devkit::HostContext host{{.keep_replies = false}};
  ActorHostApi table = host.table();
  VelkorPlugin* plugin = nullptr;
  VelkorFactory* factory = nullptr;
  VelkorInstance* instance = nullptr;
  std::uint64_t next_id = 1;
  std::atomic<bool> ended{false};
  std::string error;

  LoadedActor() {
    auto opened = devkit::PluginLibrary::open(VELKOR_PLUGIN_PATH);
    if (!opened) {
      error = "cannot load the plug-in";
      return;
    }
    library = std::move(*opened);
    const auto& api = library->api();
    plugin = api.plugin_init(nullptr);
    const std::string config = "{}", sidecar = DEV_SIDECAR_PATH;
    factory = api.factory_new(plugin, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
                              reinterpret_cast<const std::uint8_t*>(sidecar.data()), sidecar.size(), nullptr);
    instance = api.run(factory, &table, &on_end, this);
  }
  ~LoadedActor() {
    if (!library) return;
    host.end_events();
    host.wait_until([&](const devkit::HostContext&) { return ended.load(); });
    host.quiesce();
    const auto& api = library->api();
    api.instance_free(instance);
    api.factory_free(factory);
    api.plugin_shutdown(plugin);
  }
  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<LoadedActor*>(user);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    self->host.notify_after([&] { self->ended = true; });
  }
  std::string call(std::string_view name, const Bytes& args) {
    const devkit::Ledger before = host.ledger();
    host.push_event(KESTRIX_EVENT_ACTION, next_id++, abi::encode_action_payload(name, args.span()));
    if (!host.wait_until([&](const devkit::HostContext& h) { return h.ledger().replies > before.replies; }))
      return std::string(name) + ": no reply";
    return host.ledger().error_replies == before.error_replies ? std::string() : std::string(name) + " failed";
  }
};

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
