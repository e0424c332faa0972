// The plug-in's ten exported functions, found in a shared library loaded the way a host loads it.
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "support/result.h"

#include <memory>
#include <string>

namespace velkor::devkit {

struct PluginApi {
  decltype(&kestrix_actor_abi_magic) abi_magic = nullptr;
  decltype(&kestrix_actor_abi_version) abi_version = nullptr;
  decltype(&kestrix_actor_plugin_init) plugin_init = nullptr;
  decltype(&kestrix_actor_plugin_shutdown) plugin_shutdown = nullptr;
  decltype(&kestrix_actor_factory_new) factory_new = nullptr;
  decltype(&kestrix_actor_factory_free) factory_free = nullptr;
  decltype(&kestrix_actor_run) run = nullptr;
  decltype(&kestrix_actor_cancel) cancel = nullptr;
  decltype(&kestrix_actor_grace_deadline) grace_deadline = nullptr;
  decltype(&kestrix_actor_instance_free) instance_free = nullptr;
};

// A library opened with dlopen (RTLD_NOW | RTLD_LOCAL). The handle is kept open for the life of the
// object; the plug-in is linked with -z nodelete, so closing would not unmap it anyway.
class PluginLibrary {
 public:
  static Result<std::unique_ptr<PluginLibrary>> open(const std::string& path);
  ~PluginLibrary();
  const PluginApi& api() const { return api_; }

 private:
  PluginLibrary() = default;
  void* handle_ = nullptr;
  PluginApi api_;
};

}  // namespace velkor::devkit
