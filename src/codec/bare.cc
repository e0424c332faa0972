/*
 * Holds the parts of the binary codec that do not depend on the value's type: the varint and byte
 * string writers, and the Reader steps that the templates in the header build on. Each Reader step
 * returns false after recording a fault, and error() later turns that fault into the message.
 */
#include "codec/bare.h"

#include "support/utf8.h"

#include <fmt/format.h>

namespace velkor::bare {

namespace detail {

// Low seven bits go first, with the top bit set on every byte but the last: 300 becomes 0xAC 0x02.
// Ten bytes suffice for 64 bits.
void put_varint(Bytes& out, std::uint64_t value) {
  std::uint8_t buf[10];
  std::size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value);
  std::memcpy(out.extend(n), buf, n);
}

void put_bytes(Bytes& out, const void* data, std::size_t size) {
  put_varint(out, size);
  if (size != 0) std::memcpy(out.extend(size), data, size);
}

}  // namespace detail

bool Reader::varint(std::uint64_t& v) noexcept {
  v = 0;
  for (unsigned i = 0;; ++i) {
    if (pos_ == in_.size()) return fault(Fault::End);
    const std::uint8_t b = in_[pos_++];
    // The tenth byte holds bit 63 alone.
    if (i == 9 && b > 1) return fault(Fault::Varint);
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
}

bool Reader::length(std::size_t& n) noexcept {
  std::uint64_t v = 0;
  if (!varint(v)) return false;
  // Compared before the narrowing cast, so n never exceeds what is left to read.
  if (v > remaining()) return fault(Fault::End);
  n = static_cast<std::size_t>(v);
  return true;
}

bool Reader::tag(std::size_t limit, std::size_t& index) noexcept {
  std::uint64_t v = 0;
  if (!varint(v)) return false;
  // Tested before the limit so that an oversized tag gets its own message.
  if (v > std::numeric_limits<std::uint32_t>::max()) return fault(Fault::TagTooLarge);
  if (v >= limit) {
    bad_tag_ = v;
    tag_limit_ = limit;
    return fault(Fault::VariantIndex);
  }
  index = static_cast<std::size_t>(v);
  return true;
}

bool Reader::text(std::string& out) {
  std::size_t n = 0;
  if (!length(n)) return false;
  const auto bytes = in_.subspan(pos_, n);
  // Checked before pos_ moves, so a fault leaves the offset at the text's first byte, after its
  // length.
  if (!utf8::is_valid(bytes)) return fault(Fault::Utf8);
  out.assign(reinterpret_cast<const char*>(bytes.data()), n);
  pos_ += n;
  return true;
}

Error Reader::error() const {
  switch (fault_) {
    case Fault::TagTooLarge: return Error("Enum identifiers larger than u32 are not supported");
    case Fault::VariantIndex:
      return Error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", bad_tag_,
                               tag_limit_));
    case Fault::Utf8: return Error("invalid utf-8 in string");
    case Fault::Varint: return Error("continuation bit indicated an invalid variable-length integer");
    case Fault::End:
    case Fault::None: break;
  }
  return Error("unexpected end of input");
}

}  // namespace velkor::bare
