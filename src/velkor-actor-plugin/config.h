// The actor configuration document, parsed once per factory and shared read-only by its runs.
#pragma once

#include "support/result.h"

#include <boost/json/value.hpp>

#include <memory>
#include <string_view>

namespace velkor::plugin {

// For now the document is kept as it was read; its fields are read by the VM client core.
struct VelkorConfigJson {
  boost::json::value document;  // an object or an array; null for the defaults
};

// Blank text (empty or only Unicode white space) gives the defaults. Anything else must be one JSON document
// (white space around it allowed), an object or an array; otherwise the error is "velkor config JSON
// parse error", without the parser's own detail.
Result<std::shared_ptr<const VelkorConfigJson>> parse_config(std::string_view text);

}  // namespace velkor::plugin
