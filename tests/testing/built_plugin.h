// The exports of the built library, loaded once per test program the way a host loads them. The
// including test defines VELKOR_PLUGIN_PATH.
#pragma once

#include "devkit/host/plugin_library.h"

#include <cstdlib>

namespace velkor::testing {

inline const devkit::PluginApi& built_plugin() {
  static auto lib = [] {
    auto l = devkit::PluginLibrary::open(VELKOR_PLUGIN_PATH);
    if (!l) std::abort();
    return std::move(*l);
  }();
  return lib->api();
}

}  // namespace velkor::testing
