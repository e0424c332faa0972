// Whatever the binary reader accepts must survive re-encoding: the bytes written for a value read back
// as an equal value, using every byte written. A refusal must carry a message.
#include <cstdlib>

#include "codec/bare.h"
#include "codec/debug_form.h"

namespace {

enum class Kind { First, Second, Third };
VELKOR_ENUM(Kind, velkor::codec::keep_case, First, Second, Third)

struct Empty {
  // The round trip ends in one comparison of two Top values, which descends through variants, maps
  // and vectors, so each record and union here needs its own equality.
  friend bool operator==(const Empty&, const Empty&) = default;
};
VELKOR_RECORD(Empty, ())

struct Leaf {
  std::string text;
  velkor::Bytes bytes;
  std::optional<std::string> note;
  std::vector<std::uint32_t> numbers;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
VELKOR_RECORD(Leaf, (text, bytes, note, numbers))

struct Inner {
  std::variant<Leaf, Empty> value;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The names stand in the order of the variant's alternatives.
VELKOR_UNION(Inner, velkor::codec::externally_tagged, "Leaf", "Empty")

struct Tree {
  std::map<std::string, velkor::Bytes> files;
  // A key holding no Leaf differs from an absent key, and the round trip must keep the two apart.
  std::map<std::uint32_t, std::optional<Leaf>> slots;
  // Inner holds a Leaf or an Empty, never a Tree, so nesting depth is bounded by the types.
  std::vector<Inner> children;
  Kind kind = Kind::First;
  bool flag = false;
  std::int64_t id = 0;
  std::uint16_t small = 0;
  friend bool operator==(const Tree&, const Tree&) = default;
};
VELKOR_RECORD(Tree, (files, slots, children, kind, flag, id, small))

struct Top {
  std::variant<Leaf, Tree, Empty, Inner> value;
  friend bool operator==(const Top&, const Top&) = default;
};
VELKOR_UNION(Top, velkor::codec::externally_tagged, "Leaf", "Tree", "Empty", "Inner")

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velkor::bare::Reader reader({data, size});
  const auto first = reader.read<Top>();
  if (!first) {
    if (first.error().text().empty()) std::abort();
    return 0;
  }
  // Bytes left after the value are allowed: with size 10, an offset of 4 passes, but 0 or 11
  // aborts.
  if (reader.offset() == 0 || reader.offset() > size) std::abort();
  if (velkor::debug::to_string(*first).empty()) std::abort();
  const velkor::Bytes again = velkor::bare::encode(*first);
  velkor::bare::Reader second(again.span());
  const auto back = second.read<Top>();
  // Testing back first keeps a failed read from being dereferenced.
  if (!back || !second.at_end() || !(*back == *first)) std::abort();
  return 0;
}
