// A plug-in of the tests' own, for the devkit host's command language: it answers actions at once,
// later or with an error, and broadcasts, so that what the host prints can be foreseen. Its actions
// (the arguments are the CBOR array as it came):
//   echo ARGS        replied at once with ARGS (respondPermission too)
//   first [X]        replied with X (an array of one item)
//   later ARGS       replied with ARGS when a "release" comes; the held ones last first
//   release          replies to the held "later"s, then is replied null
//   cast:NAME [X]    broadcasts NAME with the payload [X], then is replied null
//   anything else    replied with the error "no action NAME"
// Each run serves its events on a thread of its own until next_event fails, then completes.
#include "actor-plugin-abi/actor_abi.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct VelkorPlugin {};
struct VelkorFactory {};
struct VelkorInstance {
  std::thread thread;
};

namespace {

void release_malloced(std::uint8_t* data, std::size_t, std::size_t) { std::free(data); }
void release_nothing(std::uint8_t*, std::size_t, std::size_t) {}

OwnedBuf owned(std::string_view bytes) {
  if (bytes.empty()) return OwnedBuf{reinterpret_cast<std::uint8_t*>(1), 0, 0, &release_nothing};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  return OwnedBuf{data, bytes.size(), bytes.size(), &release_malloced};
}

std::uint64_t little_endian(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return v;
}

// One next_event call's outcome, waited for.
struct Completion {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::pair<std::int32_t, std::string>> result;

  static void complete(void* user, SendResult r) {
    auto* self = static_cast<Completion*>(user);
    std::string bytes(r.buf.cap != 0 ? std::string(reinterpret_cast<const char*>(r.buf.data), r.buf.len) : "");
    if (r.buf.free != nullptr) r.buf.free(r.buf.data, r.buf.len, r.buf.cap);
    std::lock_guard lock(self->mutex);
    self->result.emplace(r.status, std::move(bytes));
    self->done.notify_all();
  }
};

void serve(const ActorHostApi api) {
  std::vector<std::pair<std::uint64_t, std::string>> held;  // "later"s: reply id, arguments
  for (;;) {
    Completion next;
    api.next_event(api.ctx, &Completion::complete, &next);
    std::pair<std::int32_t, std::string> got;
    {
      std::unique_lock lock(next.mutex);
      next.done.wait(lock, [&] { return next.result.has_value(); });
      got = std::move(*next.result);
    }
    const auto& [status, event] = got;
    if (status != 0 || event.size() < KESTRIX_EVENT_HEAD_SIZE) return;
    const auto kind = static_cast<std::uint32_t>(little_endian(event, 0, 4));
    const std::uint64_t id = little_endian(event, 4, 8);
    const std::string payload = event.substr(KESTRIX_EVENT_HEAD_SIZE);
    if (kind != KESTRIX_EVENT_ACTION || payload.size() < 4) {
      api.reply_result(api.ctx, id, owned(""));
      continue;
    }
    const std::size_t length = little_endian(payload, 0, 4);
    const std::string name = payload.substr(4, length);
    const std::string args = payload.substr(std::min(payload.size(), 4 + length));
    if (name == "echo" || name == "respondPermission") {
      api.reply_result(api.ctx, id, owned(args));
    } else if (name == "first" && !args.empty() && static_cast<std::uint8_t>(args[0]) == 0x81) {
      api.reply_result(api.ctx, id, owned(std::string_view(args).substr(1)));
    } else if (name == "later") {
      held.emplace_back(id, args);
    } else if (name == "release") {
      for (auto it = held.rbegin(); it != held.rend(); ++it) api.reply_result(api.ctx, it->first, owned(it->second));
      held.clear();
      api.reply_result(api.ctx, id, owned("\xf6"));
    } else if (name.starts_with("cast:")) {
      api.broadcast(api.ctx, owned(std::string_view(name).substr(5)), owned(args));
      api.reply_result(api.ctx, id, owned("\xf6"));
    } else {
      api.reply_error(api.ctx, id, owned("no action " + name));
    }
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint64_t kestrix_actor_abi_magic(void) { return 0x4B53584142490001; }
__attribute__((visibility("default"))) uint64_t kestrix_actor_abi_version(void) { return 13; }
__attribute__((visibility("default"))) VelkorPlugin* kestrix_actor_plugin_init(OwnedBuf*) { return new VelkorPlugin; }
__attribute__((visibility("default"))) void kestrix_actor_plugin_shutdown(VelkorPlugin* plugin) { delete plugin; }
__attribute__((visibility("default"))) VelkorFactory* kestrix_actor_factory_new(VelkorPlugin*, const uint8_t*, size_t,
                                                                               const uint8_t*, size_t, OwnedBuf*) {
  return new VelkorFactory;
}
__attribute__((visibility("default"))) void kestrix_actor_factory_free(VelkorFactory* factory) { delete factory; }
__attribute__((visibility("default"))) VelkorInstance* kestrix_actor_run(VelkorFactory*, const ActorHostApi* api,
                                                                        KestrixCompleteFn complete, void* user) {
  auto* instance = new VelkorInstance;
  instance->thread = std::thread([table = *api, complete, user] {
    serve(table);
    complete(user, SendResult{KESTRIX_RUN_ENDED, owned("")});
  });
  return instance;
}
__attribute__((visibility("default"))) void kestrix_actor_cancel(VelkorInstance*) {}
__attribute__((visibility("default"))) void kestrix_actor_grace_deadline(VelkorInstance*) {}
__attribute__((visibility("default"))) void kestrix_actor_instance_free(VelkorInstance* instance) {
  if (instance->thread.joinable()) instance->thread.join();
  delete instance;
}

}  // extern "C"
