// The ten functions the host calls. Each catches every internal failure: none crosses the boundary
// other than as the function's documented result.

#include "actor-plugin-abi/actor_abi.h"
#include "actor-plugin-abi/owned_buffer.h"
#include "client/js_bridge.h"
#include "client/sidecar.h"
#include "runtime/runtime.h"
#include "support/log.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "velkor-actor-plugin/config_document.h"
#include "velkor-actor-plugin/run.h"

#include <memory>
#include <string>

struct VelkorPlugin {
  std::shared_ptr<velkor::runtime::Runtime> runtime;
  std::string id;
};

struct VelkorFactory {
  std::shared_ptr<velkor::runtime::Runtime> runtime;
  std::string sidecar_program;
  std::shared_ptr<const velkor::plugin::VelkorConfigJson> config;
  std::string plugin_id;
};

struct VelkorInstance {
  velkor::runtime::AbortHandle run;  // empty when setting the run up failed
  velkor::runtime::CancellationToken token;
  std::shared_ptr<velkor::plugin::SlotGate> gate;  // the run task's slot calls; null without a run
  std::shared_ptr<velkor::plugin::RunEnd> end;     // null without a run
};

namespace {

using namespace velkor;

constexpr std::uint64_t kAbiMagic = 0x4B53584142490001ull;
constexpr std::uint64_t kAbiVersion = 13;

void write_error(OwnedBuf* error, std::string_view text) {
  if (error == nullptr) return;
  try {
    *error = abi::OwnedBuffer::from_bytes(Bytes(text)).release();
  } catch (...) {
    *error = abi::empty_buf();
  }
}

std::string host_text(const std::uint8_t* p, std::size_t n) {
  if (n == 0 || p == nullptr) return {};
  return utf8::lossy(std::span<const std::uint8_t>(p, n));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::uint64_t kestrix_actor_abi_magic(void) { return kAbiMagic; }

__attribute__((visibility("default"))) std::uint64_t kestrix_actor_abi_version(void) { return kAbiVersion; }

__attribute__((visibility("default"))) VelkorPlugin* kestrix_actor_plugin_init(OwnedBuf* error) {
  try {
    log::init_from_env();
  } catch (...) {
    // Local logging is optional; failing to set it up is not a failure of the plug-in.
  }
  try {
    auto rt = runtime::Runtime::create({.name = "velkor"});
    if (!rt) {
      write_error(error, "build plugin runtime: " + rt.error().text());
      return nullptr;
    }
    auto plugin = std::make_unique<VelkorPlugin>();
    plugin->runtime = std::shared_ptr<runtime::Runtime>(std::move(*rt));
    plugin->id = "velkor-plugin-" + random_uuid_v4();
    return plugin.release();
  } catch (...) {
    write_error(error, "panic building plugin runtime");
    return nullptr;
  }
}

__attribute__((visibility("default"))) void kestrix_actor_plugin_shutdown(VelkorPlugin* plugin) {
  if (plugin == nullptr) return;
  try {
    // Pooled sidecars whose connections run on this runtime go first: their I/O belongs to its loops.
    client::release_registries_on(plugin->runtime->transport_loop());
    client::dispose_sidecars_on(plugin->runtime->transport_loop());
  } catch (...) {
  }
  try {
    plugin->runtime->shutdown();
  } catch (...) {
  }
  delete plugin;
}

__attribute__((visibility("default"))) VelkorFactory* kestrix_actor_factory_new(VelkorPlugin* plugin, const std::uint8_t* config,
                                                                                std::size_t config_len, const std::uint8_t* sidecar,
                                                                                std::size_t sidecar_len, OwnedBuf* error) {
  if (plugin == nullptr) {
    write_error(error, "null plugin handle");
    return nullptr;
  }
  try {
    auto parsed = plugin::parse_config(host_text(config, config_len));
    if (!parsed) {
      // Only the outer message reaches the host; the reader's own stays behind it.
      write_error(error, "parse config_json: " + parsed.error().chain().front());
      return nullptr;
    }
    return new VelkorFactory{plugin->runtime, host_text(sidecar, sidecar_len), std::move(*parsed), plugin->id};
  } catch (...) {
    write_error(error, "parse config_json: velkor config JSON parse error");
    return nullptr;
  }
}

__attribute__((visibility("default"))) void kestrix_actor_factory_free(VelkorFactory* factory) {
  try {
    delete factory;
  } catch (...) {
  }
}

__attribute__((visibility("default"))) VelkorInstance* kestrix_actor_run(VelkorFactory* factory, const ActorHostApi* api,
                                                                         KestrixCompleteFn complete, void* user) {
  std::shared_ptr<plugin::RunEnd> end;
  VelkorInstance* instance = nullptr;
  try {
    end = std::make_shared<plugin::RunEnd>(complete, user);
    instance = new VelkorInstance();
    auto gate = std::make_shared<plugin::SlotGate>(*api);
    plugin::HostCtx ctx(*api, gate);  // the run task's copy: counted once at the host, before anything else
    plugin::RunArgs args{factory->sidecar_program, factory->plugin_id, factory->config, instance->token,
                         factory->runtime->transport_loop()};
    auto placement = factory->runtime->place_actor();
    const runtime::LoopRef loop = placement.loop();
    instance->run = plugin::start_run(loop, std::move(ctx), std::move(args), end, std::move(placement));
    instance->gate = std::move(gate);
    instance->end = end;
    end->setup_done(true);
    return instance;
  } catch (...) {
    // Whatever was made is gone by now, the host context released with it; the run never started.
  }
  try {
    if (instance != nullptr) {
      instance->token = runtime::CancellationToken();
      instance->run = runtime::AbortHandle();
      instance->gate = nullptr;
      instance->end = nullptr;
    }
    if (end) end->setup_done(false);
    else complete(user, SendResult{plugin::kRunSetupFailed, abi::empty_buf()});
  } catch (...) {
  }
  return instance;
}

__attribute__((visibility("default"))) void kestrix_actor_cancel(VelkorInstance* instance) {
  if (instance == nullptr) return;
  try {
    // Under the run task's gate: once this returns the run task asks for no further event.
    if (instance->gate) instance->gate->cancel_through([&] { instance->token.cancel(); });
    else instance->token.cancel();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void kestrix_actor_grace_deadline(VelkorInstance* instance) {
  if (instance == nullptr) return;
  try {
    // From here on the completion says 3, also when the run task ends by itself meanwhile. Shutting
    // the gate waits for a slot call of the run task in progress, refuses every later one and gives
    // back the run task's count at the host; then the completion is made, unless it was before. The run task's frame then goes at its next suspension. The worker, a task of its
    // own, sees the cancelled token and ends by itself.
    if (instance->end) instance->end->abort_from_now();
    if (instance->gate) instance->gate->shut();
    if (instance->end) instance->end->finish(plugin::kRunAborted);
    instance->run.abort();
    instance->token.cancel();
  } catch (...) {
  }
}

__attribute__((visibility("default"))) void kestrix_actor_instance_free(VelkorInstance* instance) {
  try {
    delete instance;
  } catch (...) {
  }
}

}  // extern "C"
