// Measuring a deeply nested reply without the CBOR reader, whose depth is bounded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkor::testing {

// The shape of CBOR bytes, read without recursion: how many maps they hold, the deepest nesting of
// maps, and whether they are one whole item. Enough of CBOR for replies: integers, texts, byte
// strings, definite arrays, indefinite maps, simple values and floats.
struct CborShape {
  std::size_t maps = 0;
  std::size_t depth = 0;
  bool whole = false;
};
inline CborShape cbor_shape(std::span<const std::uint8_t> b) {
  CborShape w;
  std::size_t at = 0, open = 0;
  std::vector<std::uint64_t> remaining;  // items left in each open definite array; max for a map
  const auto arg = [&](std::uint8_t info) -> std::uint64_t {
    if (info < 24) return info;
    const int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : 8;
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[at++];
    return v;
  };
  const auto item_done = [&] {
    while (!remaining.empty() && remaining.back() != UINT64_MAX) {
      if (--remaining.back() > 0) return;
      remaining.pop_back();
    }
  };
  while (at < b.size()) {
    const std::uint8_t head = b[at++];
    const int major = head >> 5;
    const std::uint8_t info = head & 31;
    if (head == 0xBF) {
      ++w.maps;
      w.depth = std::max(w.depth, ++open);
      remaining.push_back(UINT64_MAX);
      continue;
    }
    if (head == 0xFF) {
      --open;
      remaining.pop_back();
      item_done();
      continue;
    }
    if (major == 7) {
      at += info == 27 ? 8 : info == 26 ? 4 : info == 25 ? 2 : 0;
      item_done();
      continue;
    }
    const std::uint64_t v = arg(info);
    if (major == 3 || major == 2) at += v;
    if (major == 4 && v > 0) {
      remaining.push_back(v);
      continue;
    }
    item_done();
  }
  w.whole = at == b.size() && remaining.empty() && open == 0;
  return w;
}

}  // namespace velkor::testing
