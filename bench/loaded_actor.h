// One actor of the built plug-in, loaded and driven as a host does it (the devkit host's context, its
// replies counted, not kept), for the benchmarks that go through the whole path.
#pragma once

#include "actor-plugin-abi/host_event.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velkor::bench {

struct LoadedActor {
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
    if (!library) return;
    host.end_events();
    host.wait_until([&](const devkit::HostContext&) { return ended.load(); });
    host.quiesce();
    const auto& api = library->api();
    api.instance_free(instance);
    api.factory_free(factory);
    api.plugin_shutdown(plugin);
  }
  LoadedActor(const LoadedActor&) = delete;
  LoadedActor& operator=(const LoadedActor&) = delete;

  static void on_end(void* user, SendResult r) {
    auto* self = static_cast<LoadedActor*>(user);
    if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    self->host.notify_after([&] { self->ended = true; });
  }
  // One action, until its reply has come and `also` holds (within `limit`); empty when it succeeded.
  std::string call(std::string_view name, const Bytes& args, const std::function<bool()>& also = [] { return true; },
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const devkit::Ledger before = host.ledger();
    host.push_event(KESTRIX_EVENT_ACTION, next_id++, abi::encode_action_payload(name, args.span()));
    if (!host.wait_until([&](const devkit::HostContext& h) { return h.ledger().replies > before.replies && also(); },
                         limit))
      return std::string(name) + ": no reply, or not everything that follows it";
    return host.ledger().error_replies == before.error_replies ? std::string() : std::string(name) + " failed";
  }
};

}  // namespace velkor::bench
