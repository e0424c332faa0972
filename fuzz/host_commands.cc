// The devkit host's command texts (devkit/host/commands.h), from any bytes: the first byte picks the
// reader. A substitution leaves a text without "$" as it is, keeps JSON valid JSON (where a "$" can
// only stand inside strings), and fails only for a missing name or a missing field; the arguments split from a trailing
// "=> NAME" are a prefix of the text, which ends with the name; a permission question reads from any
// JSON or says why it does not.
#include "codec/json.h"
#include "devkit/host/commands.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      const devkit::Values values = {{"s", boost::json::string("a\"b\\c")},
                                     {"o", boost::json::object{{"k", boost::json::array{1, "x", nullptr}}}},
                                     {"n", 7}};
      const auto read = devkit::substitute(text, values);
      if (!read) {
        const std::string why = read.error().text();
        if (!why.starts_with("no value named ") && why.find(" has no field ") == std::string::npos) std::abort();
        break;
      }
      if (text.find('$') == std::string_view::npos && *read != text) std::abort();
      if (json::parse(text) && !json::parse(*read)) std::abort();
      break;
    }
    case 1: {
      const devkit::Keeping kept = devkit::keeping(text);
      if (text.find(kept.args) == std::string_view::npos) std::abort();
      if (kept.name && (kept.name->empty() || text.find(*kept.name, text.rfind("=>")) == std::string_view::npos)) std::abort();
      break;
    }
    default: {
      const auto value = json::parse(text);
      if (!value) break;
      const auto asked = devkit::permission_asked(*value);
      if (!asked && asked.error().text().empty()) std::abort();
    }
  }
  return 0;
}
