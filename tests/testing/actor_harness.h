// One actor of the plug-in, driven the way a host drives it: its host context, its run and the run's
// end, through whatever set of the ten exports the test has (the built library or the exports linked
// in). `timeline` gives what the clients saw, in the order it came, with the exact bytes.
#pragma once

#include "testing/hex.h"
#include "actor-plugin-abi/host_event.h"
#include "devkit/host/host_context.h"
#include "devkit/host/plugin_library.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

// The broadcasts of a VM's life, as their exact payload bytes.
inline const std::string kVmBooted = "vmBooted 81a0";
inline std::string vm_shutdown(std::string_view reason) {
  std::string payload = "\x81\xa1\x66reason";
  payload += static_cast<char>(0x60 + reason.size());
  payload += reason;
  return "vmShutdown " + hex_of({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

class Actor {
 public:
  Actor(const devkit::PluginApi& api, VelkorFactory* factory, devkit::HostContext::Options options = {})
      : api_(api), host_(std::make_unique<devkit::HostContext>(options)) {
    end_.host = host_.get();
    ActorHostApi table = host_->table();
    instance_ = api_.run(factory, &table, &End::on_end, &end_);
  }
  ~Actor() {
    if (instance_ != nullptr) api_.instance_free(instance_);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  devkit::HostContext& host() { return *host_; }
  VelkorInstance* instance() { return instance_; }

  // Sends an event without waiting; its reply id.
  std::uint64_t send(std::uint32_t kind, Bytes payload = {}) {
    const std::uint64_t id = next_id_++;
    host_->push_event(kind, id, std::move(payload));
    return id;
  }
  // The reply to `id`, once it has come (none after `limit`).
  std::optional<devkit::Reply> reply(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::optional<devkit::Reply> found;
    host_->wait_until(
        [&](const devkit::HostContext& h) {
          for (const auto& r : h.replies())
            if (r.id == id) found = r;
          return found.has_value();
        },
        limit);
    return found;
  }
  // Sends an event and waits for its reply.
  std::optional<devkit::Reply> request(std::uint32_t kind, Bytes payload = {},
                                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return reply(send(kind, std::move(payload)), limit);
  }
  std::optional<devkit::Reply> action(std::string_view name = "noSuchAction") {
    return request(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, {}));
  }
  std::optional<devkit::Reply> sleep() { return request(KESTRIX_EVENT_SLEEP); }
  std::optional<devkit::Reply> destroy() { return request(KESTRIX_EVENT_DESTROY); }

  // The host has no more events; waits for the run's end.
  bool end() {
    host_->end_events();
    return ended();
  }
  bool ended() {
    const bool seen = host_->wait_until([&](const devkit::HostContext&) { return end_.calls.load() > 0; });
    host_->quiesce();  // the end's callback has left the context
    return seen;
  }
  int end_calls() const { return end_.calls.load(); }
  int status() const { return end_.status.load(); }

  // Replies as "#id ok <hex>" or "#id error <text>", broadcasts as "<name> <hex>", log lines as
  // "log <level> <text>", in the order they came; `from` skips what came before.
  std::vector<std::string> timeline(std::size_t from = 0) const {
    std::vector<std::pair<std::uint64_t, std::string>> seen;
    for (const auto& r : host_->replies())
      seen.emplace_back(r.seq, "#" + std::to_string(r.id) + (r.ok ? " ok " + hex_of(r.payload.span()) : " error " + r.error));
    for (const auto& b : host_->broadcasts()) seen.emplace_back(b.seq, b.name + " " + hex_of(b.payload.span()));
    for (const auto& l : host_->logs()) seen.emplace_back(l.seq, "log " + std::to_string(l.level) + " " + l.text);
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> out;
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(std::move(seen[i].second));
    return out;
  }
  std::size_t timeline_size() const { return timeline().size(); }

 private:
  struct End {
    std::atomic<int> calls{0};
    std::atomic<int> status{-1};
    devkit::HostContext* host = nullptr;
    static void on_end(void* user, SendResult r) {
      auto* self = static_cast<End*>(user);
      if (r.buf.free) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
      // Nothing of the test's is touched once the context's lock is let go: the test may be gone.
      self->host->notify_after([&] {
        self->status = r.status;
        self->calls.fetch_add(1);
      });
    }
  };

  const devkit::PluginApi& api_;
  std::unique_ptr<devkit::HostContext> host_;
  End end_;
  VelkorInstance* instance_ = nullptr;
  std::uint64_t next_id_ = 1;
};

// A plug-in and one factory of it, let go in the host's order.
class Plugin {
 public:
  explicit Plugin(const devkit::PluginApi& api) : api_(api), plugin_(api.plugin_init(nullptr)) {}
  ~Plugin() { shutdown(); }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // A factory of `config` whose sidecar program is `sidecar`; null when refused.
  VelkorFactory* factory(std::string_view config, std::string_view sidecar) {
    VelkorFactory* f = api_.factory_new(plugin_, reinterpret_cast<const std::uint8_t*>(config.data()), config.size(),
                                        reinterpret_cast<const std::uint8_t*>(sidecar.data()), sidecar.size(), nullptr);
    if (f != nullptr) factories_.push_back(f);
    return f;
  }
  void shutdown() {
    for (auto* f : factories_) api_.factory_free(f);
    factories_.clear();
    if (plugin_ != nullptr) api_.plugin_shutdown(std::exchange(plugin_, nullptr));
  }
  const devkit::PluginApi& api() const { return api_; }

 private:
  const devkit::PluginApi& api_;
  VelkorPlugin* plugin_;
  std::vector<VelkorFactory*> factories_;
};

}  // namespace velkor::testing
