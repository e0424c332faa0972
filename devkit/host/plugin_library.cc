/*
 * Loads a plug-in's shared library and resolves its entry points into one table of function
 * pointers; a caller gets either a library with the whole table filled or an error.
 */
#include "devkit/host/plugin_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace velkor::devkit {

Result<std::unique_ptr<PluginLibrary>> PluginLibrary::open(const std::string& path) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<PluginLibrary> lib(new PluginLibrary());
  // RTLD_NOW makes unresolved functions fail here instead of at their first call.
  lib->handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the host loads its plug-in on one thread, before it runs anything
  if (lib->handle_ == nullptr) return fail(fmt::format("dlopen {}: {}", path, ::dlerror()));
  auto find = [&](auto& slot, const char* name) -> bool {
    void* sym = ::dlsym(lib->handle_, name);
    // The cast takes its type from the slot; dlsym checks the name, not the signature.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    return sym != nullptr;
  };
  auto& a = lib->api_;
  const bool ok = find(a.abi_magic, "kestrix_actor_abi_magic") && find(a.abi_version, "kestrix_actor_abi_version") &&
                  find(a.plugin_init, "kestrix_actor_plugin_init") &&
                  find(a.plugin_shutdown, "kestrix_actor_plugin_shutdown") &&
                  find(a.factory_new, "kestrix_actor_factory_new") && find(a.factory_free, "kestrix_actor_factory_free") &&
                  find(a.run, "kestrix_actor_run") && find(a.cancel, "kestrix_actor_cancel") &&
                  find(a.grace_deadline, "kestrix_actor_grace_deadline") &&
                  find(a.instance_free, "kestrix_actor_instance_free");
  // Returning here destroys lib, which closes the handle.
  if (!ok) return fail(fmt::format("{} lacks an exported function of the actor interface", path));
  return lib;
}

PluginLibrary::~PluginLibrary() {
  // Null when dlopen failed in open().
  if (handle_ != nullptr) ::dlclose(handle_);
}

}  // namespace velkor::devkit
