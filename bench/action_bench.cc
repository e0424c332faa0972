// An action that costs one sidecar request, against a bare ping-pong of the same bytes, in one run.
//
// BM_ActionExists: `exists ["/data"]` on an actor of the built plug-in behind the devkit sidecar,
// from the host's event to the reply, one at a time; "/data" is a mount the sidecar keeps in memory,
// so the action is one guest filesystem request and its answer. The host completes the event call
// on the thread that has the event (inline), as a host does that has the event at hand.
// BM_ActionExistsDeliveryThreads is the same with the devkit host's default delivery, from its
// delivery threads, which adds the host's own hand-over to each action.
//
// BM_PingPong: the request frame the plug-in writes for that action and the answer frame the sidecar
// writes back, over a socket pair to a second process that checks each request and answers it.
//
// BM_MillionActions: a million such actions through one devkit host context in one process, at most
// kWindow at a time, delivered from the host's delivery threads; every reply is checked.

#include "actor-plugin-abi/host_event.h"
#include "loaded_actor.h"
#include "codec/cbor_writer.h"
#include "sidecar-protocol/wire.h"
#include "ping_pong.h"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace velkor {
namespace {

using ::velkor::bench::read_all;
using ::velkor::bench::write_all;

constexpr std::string_view kConfig = R"({"mounts": [{"path": "/data", "plugin": {"id": "memory"}}]})";
constexpr std::string_view kPath = "/data";
constexpr std::uint8_t kTrue = 0xF5;  // the reply: CBOR true

Bytes exists_args() {
  Bytes args;
  cbor::Writer w(args);
  w.array(1);
  w.text(kPath);
  return args;
}

// One actor whose VM is up, and the replies it gives: each one checked as it comes.
struct ExistsActor {
  bench::LoadedActor loaded{DEV_SIDECAR_PATH, nullptr, std::string(kConfig)};
  const Bytes payload = abi::encode_action_payload("exists", exists_args().span());
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> wrong{0};  // failed, or not true

  ExistsActor() {
    loaded.host.set_reply_listener([this](const devkit::Reply& r) {
      if (!r.ok || r.payload.size() != 1 || r.payload.data()[0] != kTrue) wrong.fetch_add(1);
      replies.fetch_add(1);
      replies.notify_all();
    });
  }
  ~ExistsActor() { loaded.host.set_reply_listener({}); }

  void push() { loaded.host.push_frame(abi::encode_event(KESTRIX_EVENT_ACTION, loaded.next_id++, payload.span())); }
  // Until `count` replies have come in all.
  void wait_for(std::uint64_t count) {
    for (std::uint64_t seen = replies.load(); seen < count; seen = replies.load()) replies.wait(seen);
  }
  // One action, its VM brought up by the first; empty when it was answered true.
  std::string one() {
    const std::uint64_t wrong_before = wrong.load();
    push();
    wait_for(loaded.next_id - 1);
    return wrong.load() == wrong_before ? std::string() : "exists was not answered true";
  }
};

std::unique_ptr<ExistsActor> g_actor;

ExistsActor& actor(std::string& error) {
  if (!g_actor) {
    g_actor = std::make_unique<ExistsActor>();
    if (!g_actor->loaded.error.empty()) error = g_actor->loaded.error;
    else error = g_actor->one();  // the VM comes up here
  }
  return *g_actor;
}

void exists_one_at_a_time(benchmark::State& state, devkit::Delivery delivery) {
  std::string error;
  ExistsActor& a = actor(error);
  if (!error.empty()) return state.SkipWithError(error.c_str());
  a.loaded.host.set_event_delivery(delivery);
  for (int i = 0; i < 100; ++i) error = a.one();  // warm
  const std::uint64_t wrong_before = a.wrong.load();
  for (auto _ : state) {
    a.push();
    a.wait_for(a.loaded.next_id - 1);
  }
  if (a.wrong.load() != wrong_before) state.SkipWithError("exists was not answered true");
  state.SetItemsProcessed(state.iterations());
}

void BM_ActionExists(benchmark::State& state) { exists_one_at_a_time(state, devkit::Delivery::Inline); }
void BM_ActionExistsDeliveryThreads(benchmark::State& state) { exists_one_at_a_time(state, devkit::Delivery::Thread); }

constexpr std::uint64_t kWindow = 64;

void BM_MillionActions(benchmark::State& state) {
  const auto count = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    // An actor of its own, so that its host context delivers nothing but these.
    ExistsActor a;
    if (!a.loaded.error.empty()) return state.SkipWithError(a.loaded.error.c_str());
    if (std::string error = a.one(); !error.empty()) return state.SkipWithError(error.c_str());
    for (std::uint64_t pushed = 0; pushed < count; ++pushed) {
      if (pushed >= kWindow) a.wait_for(2 + pushed - kWindow);  // at most kWindow unanswered
      a.push();
    }
    a.wait_for(1 + count);
    if (a.wrong.load() != 0) return state.SkipWithError("an action was not answered true");
    if (a.replies.load() != 1 + count) return state.SkipWithError("more replies than actions");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// --- the baseline -------------------------------------------------------------------------------------

using namespace velkor::sidecar;

// The frames of the action above, with ids of the lengths the devkit sidecar gives.
const OwnershipScope kScope{VmOwnership{"connection-1", "session-1", "vm-1"}};

Bytes request_frame() {
  GuestFilesystemCallRequest request;
  request.operation = GuestFilesystemOperation::Exists;
  request.path = std::string(kPath);
  return *WireFrameCodec{}.encode(ProtocolFrame{RequestFrame{protocol_schema(), 7, kScope, RequestPayload{request}}});
}

Bytes answer_frame() {
  GuestFilesystemResultResponse answer;
  answer.operation = GuestFilesystemOperation::Exists;
  answer.path = std::string(kPath);
  answer.exists = true;
  return *WireFrameCodec{}.encode(ProtocolFrame{ResponseFrame{protocol_schema(), 7, kScope, ResponsePayload{answer}}});
}

// A second process that reads each frame by its length prefix, checks that it is the request and
// answers it; it ends at the end of its input, or with status 1 at a frame that is not the request.
struct Peer {
  int fd = -1;
  pid_t child = -1;
  Peer(const Bytes& request, const Bytes& answer) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    std::vector<std::uint8_t> in(request.size());  // before the fork: the child only reads and writes
    child = ::fork();
    if (child == 0) {
      ::close(sv[0]);
      for (;;) {
        if (!read_all(sv[1], in.data(), 4)) _exit(0);
        const std::size_t len = (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | in[3];
        if (len + 4 != in.size() || !read_all(sv[1], in.data() + 4, len)) _exit(1);
        if (std::memcmp(in.data(), request.data(), in.size()) != 0) _exit(1);
        if (!write_all(sv[1], answer.data(), answer.size())) _exit(0);
      }
    }
    ::close(sv[1]);
    fd = sv[0];
  }
  // The child's exit status, once it has seen the end of its input.
  int finish() {
    ::close(std::exchange(fd, -1));
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Peer() {
    if (fd >= 0) finish();
  }
};

void BM_PingPong(benchmark::State& state) {
  const Bytes request = request_frame();
  const Bytes answer = answer_frame();
  Peer peer(request, answer);
  if (peer.child < 0) return state.SkipWithError("cannot start the peer");
  std::vector<std::uint8_t> back(answer.size());
  bool same = true;
  for (auto _ : state) {
    if (!write_all(peer.fd, request.data(), request.size()) || !read_all(peer.fd, back.data(), back.size())) {
      same = false;
      break;
    }
    same = same && std::memcmp(back.data(), answer.data(), back.size()) == 0;
  }
  if (peer.finish() != 0) return state.SkipWithError("the peer saw a frame that was not the request");
  if (!same) return state.SkipWithError("an answer was not the answer frame");
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(request.size());
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}

BENCHMARK(BM_PingPong)->UseRealTime();
BENCHMARK(BM_ActionExists)->UseRealTime();
BENCHMARK(BM_ActionExistsDeliveryThreads)->UseRealTime();
BENCHMARK(BM_MillionActions)->Arg(1'000'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  // The same allocator settings for both sides (the peer inherits them).
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  velkor::g_actor.reset();
  return 0;
}
