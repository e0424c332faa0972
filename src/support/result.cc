/*
 * Renders an error's chain of messages front first, either joined by colons or as a headline with
 * numbered causes.
 */
#include "support/result.h"

#include <fmt/format.h>

namespace velkor {

std::string Error::text() const {
  std::string out;
  for (std::size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::debug() const {
  if (chain_.empty()) return {};
  std::string out = chain_.front();
  if (chain_.size() > 1) out += "\n\nCaused by:";
  // Numbering starts at 0 with the second entry.
  for (std::size_t i = 1; i < chain_.size(); ++i) out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  return out;
}

}  // namespace velkor
