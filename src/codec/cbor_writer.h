// Writing CBOR (RFC 8949) items straight into a `Bytes` buffer.
//
// The writer knows heads, not values: each call appends one head (shortest form: the argument in the
// initial byte up to 23, otherwise the smallest of 1, 2, 4 or 8 big-endian bytes) or one complete
// scalar. Containers are definite-length: write the array or map head with its count, then the items.
// Floats are written in the shortest of half, single and double precision that holds the value
// exactly. Nothing here fails; the caller is responsible for writing as many items as it announced.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace velkor::cbor {

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(&out) {}

  void head(Major major, std::uint64_t argument);
  void unsigned_int(std::uint64_t v) { head(Major::Unsigned, v); }
  void signed_int(std::int64_t v) {
    if (v >= 0) head(Major::Unsigned, static_cast<std::uint64_t>(v));
    else head(Major::Negative, static_cast<std::uint64_t>(-(v + 1)));
  }
  void boolean(bool v) { out_->push_back(v ? 0xF5 : 0xF4); }
  void null() { out_->push_back(0xF6); }
  void undefined() { out_->push_back(0xF7); }
  void float64(double v);
  void text(std::string_view s) {
    head(Major::Text, s.size());
    out_->append(s);
  }
  void bytes(std::span<const std::uint8_t> b) {
    head(Major::Bytes, b.size());
    out_->append(b);
  }
  void array(std::uint64_t count) { head(Major::Array, count); }
  void map(std::uint64_t count) { head(Major::Map, count); }
  void tag(std::uint64_t number) { head(Major::Tag, number); }

  Bytes& out() { return *out_; }

 private:
  Bytes* out_;
};

}  // namespace velkor::cbor
