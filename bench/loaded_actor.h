// One actor of the built plug-in, loaded and driven as a host does it (the devkit host's context, its
// replies counted, not kept), for the benchmarks that go through the whole path.
//
// Its reply slot goes through a check the benchmark may set (`check_replies`): it reads each
// successful reply where the plug-in's buffer holds it, before the devkit host takes it, so an item
// checks what it got at the cost of reading it once, as a baseline reads its own result.
#pragma once

#include "actor-plugin-abi/host_event.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"
#include "support/thread_annotations.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::bench {

struct LoadedActor {
  using ReplyCheck = std::function<bool(std::span<const std::uint8_t>)>;

  std::unique_ptr<devkit::PluginLibrary> library;
  devkit::HostContext host{{.keep_replies = false}};
  ActorHostApi table = host.table();
  VelkorPlugin* plugin = nullptr;
  VelkorFactory* factory = nullptr;
  VelkorInstance* instance = nullptr;
  std::uint64_t next_id = 1;
  std::atomic<bool> ended{false};
  std::string error;  // why it could not be loaded

#ifdef DEV_SIDECAR_PATH
  // Behind the devkit sidecar.
  LoadedActor() : LoadedActor(DEV_SIDECAR_PATH) {}
#endif
  // Behind `sidecar`; `broadcast`, when given, takes the host's broadcast slot (its context is the
  // devkit host's); `config` is the factory's configuration document.
  explicit LoadedActor(std::string sidecar, void (*broadcast)(void*, OwnedBuf, OwnedBuf) = nullptr,
                       std::string config = "{}") {
    if (broadcast != nullptr) table.broadcast = broadcast;
    host_reply_result_ = table.reply_result;
    table.reply_result = &checked_reply_result;
    enter(this);
    auto opened = devkit::PluginLibrary::open(VELKOR_PLUGIN_PATH);
    if (!opened) {
      error = "cannot load the plug-in";
      return;
    }
    library = std::move(*opened);
    const auto& api = library->api();
    plugin = api.plugin_init(nullptr);
    factory = api.factory_new(plugin, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
                              reinterpret_cast<const std::uint8_t*>(sidecar.data()), sidecar.size(), nullptr);
    instance = api.run(factory, &table, &on_end, this);
  }
  ~LoadedActor() {
    if (library) {
      host.end_events();
      host.wait_until([&](const devkit::HostContext&) { return ended.load(); });
      host.quiesce();
      const auto& api = library->api();
      api.instance_free(instance);
      api.factory_free(factory);
      api.plugin_shutdown(plugin);
    }
    leave(this);
  }
  LoadedActor(const LoadedActor&) = delete;
  LoadedActor& operator=(const LoadedActor&) = delete;

  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<LoadedActor*>(user);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    self->host.notify_after([&] { self->ended = true; });
  }

  // From now on every successful reply must pass `check` (empty: no check). Set between calls.
  void check_replies(ReplyCheck check) {
    MutexLock lock(check_mutex_);
    check_ = std::move(check);
  }
  // From now on every successful reply must be `payload`, byte for byte.
  void expect_replies(Bytes payload) {
    check_replies([p = std::move(payload)](std::span<const std::uint8_t> got) {
      return got.size() == p.size() && std::equal(got.begin(), got.end(), p.data());
    });
  }

  // One action, until its reply has come and `also` holds (within `limit`); empty when it succeeded
  // and its reply passed the check.
  std::string call(std::string_view name, const Bytes& args, const std::function<bool()>& also = [] { return true; },
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const devkit::Ledger before = host.ledger();
    const int refused_before = refused_.load();
    host.push_frame(abi::encode_action_event(next_id++, name, args.span()));
    if (!host.wait_until([&](const devkit::HostContext& h) { return h.ledger().replies > before.replies && also(); },
                         limit))
      return std::string(name) + ": no reply, or not everything that follows it";
    if (host.ledger().error_replies != before.error_replies) return std::string(name) + " failed";
    return refused_.load() == refused_before ? std::string() : std::string(name) + ": the reply is not the one expected";
  }

  // One action whose reply's payload is handed back (a copy, taken in the reply slot); none, with
  // `failure` set, when it failed. For a first call that the items after it are checked against; it
  // replaces the check that was set.
  std::optional<Bytes> reply_to(std::string_view name, const Bytes& args, std::string& failure) {
    auto got = std::make_shared<std::optional<Bytes>>();
    check_replies([got](std::span<const std::uint8_t> payload) {
      got->emplace(payload);
      return true;
    });
    failure = call(name, args);
    check_replies(nullptr);
    if (failure.empty() && !*got) failure = std::string(name) + ": no reply payload";
    return failure.empty() ? std::move(*got) : std::nullopt;
  }

 private:
  static Mutex& actors_mutex() {
    static Mutex m;
    return m;
  }
  static std::vector<LoadedActor*>& actors() {
    static std::vector<LoadedActor*> all;
    return all;
  }
  static void enter(LoadedActor* a) {
    MutexLock lock(actors_mutex());
    actors().push_back(a);
  }
  static void leave(LoadedActor* a) {
    MutexLock lock(actors_mutex());
    std::erase(actors(), a);
  }
  static LoadedActor* of(void* ctx) {
    MutexLock lock(actors_mutex());
    for (LoadedActor* a : actors())
      if (&a->host == ctx) return a;
    return nullptr;
  }
  // The host's reply slot behind the check; `ctx` is the devkit host's context.
  static void checked_reply_result(void* ctx, std::uint64_t id, OwnedBuf payload) {
    LoadedActor* self = of(ctx);
    if (self == nullptr) {
      if (payload.free != nullptr) payload.free(payload.data, payload.len, payload.cap);
      return;
    }
    {
      MutexLock lock(self->check_mutex_);
      if (self->check_ && !self->check_(std::span<const std::uint8_t>(payload.data, payload.cap != 0 ? payload.len : 0)))
        ++self->refused_;
    }
    self->host_reply_result_(ctx, id, payload);
  }

  void (*host_reply_result_)(void*, std::uint64_t, OwnedBuf) = nullptr;
  Mutex check_mutex_;
  ReplyCheck check_ GUARDED_BY(check_mutex_);
  std::atomic<int> refused_{0};
};

}  // namespace velkor::bench
