// Any directive text parses; asking the filter about any level and target is safe and consistent
// with its maximum level. The last bytes serve as a target as well.
#include <cstdlib>
#include <string_view>

#include "support/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::log::Filter;
  using velkor::log::Level;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Filter filter = Filter::parse(text);
  const Level max = filter.max_level();
  const std::string_view targets[] = {"", "velkor", "velkor::runtime", "velkor::runtime::loop", "a", "a::b",
                                      text.substr(text.size() > 16 ? text.size() - 16 : 0)};
  for (std::string_view target : targets) {
    if (filter.enabled(Level::Off, target)) std::abort();
    for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
      const bool on = filter.enabled(level, target);
      if (on && level > max) std::abort();
      // A level passes only if every less verbose level passes too.
      if (on && level > Level::Error && !filter.enabled(static_cast<Level>(static_cast<int>(level) - 1), target))
        std::abort();
    }
  }
  return 0;
}
