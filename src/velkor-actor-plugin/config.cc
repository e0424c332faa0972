#include "velkor-actor-plugin/config.h"

#include "codec/json.h"
#include "support/white_space.h"

namespace velkor::plugin {

Result<std::shared_ptr<const VelkorConfigJson>> parse_config(std::string_view text) {
  if (text::is_blank(text)) return std::make_shared<const VelkorConfigJson>();
  auto parsed = json::parse(text);
  if (!parsed || !(parsed->is_object() || parsed->is_array())) return fail("velkor config JSON parse error");
  return std::make_shared<const VelkorConfigJson>(VelkorConfigJson{std::move(*parsed)});
}

}  // namespace velkor::plugin
