// The fallback JSON reader, on Boost.JSON's parser: what `Document::read` and `json::parse` hand a
// text to when the direct reader gives up on it. It reads every text the parser reads, and it words
// every failure (the syntax error and its offset, a number out of range, a size beyond the limits).
// Also the limits and the failure texts that both readers hold to.
#pragma once

#include "codec/json_document.h"
#include "support/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstddef>
#include <string_view>

namespace velkor::json {

// The sizes Boost.JSON's containers can hold; the parser reports larger ones as errors.
struct Limits {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();
};

inline constexpr const char* out_of_memory = "out of memory reading a JSON document";
inline constexpr const char* too_large = "JSON document holds a string or container too large to keep";

// The document of `text`, or the failure worded as `Document::read` words it.
Result<Document> read_by_parser(std::string_view text, const ParseOptions& options);

}  // namespace velkor::json
