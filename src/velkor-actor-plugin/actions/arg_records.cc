#include "velkor-actor-plugin/actions/arg_records.h"

#include <string_view>

#include "codec/cbor_read.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace velkor::actions {
namespace {

using Kind = cbor::View::Kind;

constexpr std::string_view uint8_array_marker = "$Uint8Array";

// The concatenated string of a text or byte string, in a buffer of its own.
std::string owned_string(cbor::View v) {
  std::string scratch;
  const std::string_view s = v.string(scratch);
  if (s.data() == scratch.data()) return scratch;  // gathered from chunks already
  return std::string(s);
}

std::optional<Bytes> octets(cbor::View items) {
  Bytes out;
  if (!items.indefinite()) out.reserve(items.count());  // at most one byte for each byte of the array
  for (const cbor::View item : items.elements()) {
    if (item.kind() != Kind::Integer) return std::nullopt;
    const __int128 n = item.integer().value();
    if (n < 0 || n > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

std::optional<Bytes> uint8_array(cbor::View items) {
  const cbor::View::Elements elements = items.elements();
  auto item = elements.begin();
  if (item == elements.end()) return std::nullopt;
  const cbor::View marker = *item;
  if (++item == elements.end()) return std::nullopt;
  const cbor::View encoded = *item;
  if (++item != elements.end()) return std::nullopt;
  if (marker.kind() != Kind::Text || !marker.string_equals(uint8_array_marker)) return std::nullopt;
  if (encoded.kind() != Kind::Text) return std::nullopt;
  std::string scratch;
  if (auto decoded = base64::decode(encoded.string(scratch))) return std::move(*decoded);
  return std::nullopt;
}

}  // namespace

Result<WriteFileContent> cbor_read(std::type_identity<WriteFileContent>, cbor::View item) {
  TRY(cbor::check_content(item));
  switch (item.kind()) {
    case Kind::Text: return WriteFileContent{owned_string(item)};
    case Kind::Bytes: {
      std::string scratch;
      const std::string_view bytes = item.string(scratch);
      if (!utf8::is_valid(bytes)) return WriteFileContent{Bytes(bytes)};
      return WriteFileContent{bytes.data() == scratch.data() ? std::move(scratch) : std::string(bytes)};
    }
    case Kind::Array:
      if (auto b = octets(item)) return WriteFileContent{std::move(*b)};
      if (auto b = uint8_array(item)) return WriteFileContent{std::move(*b)};
      break;
    default: break;
  }
  return fail("data did not match any variant of untagged enum WriteFileContent");
}

}  // namespace velkor::actions
