#include "velkor-actor-plugin/actions/arg_records.h"

#include <string_view>

#include "codec/cbor_read.h"
#include "support/base64.h"

namespace velkor::actions {
namespace {

using Kind = cbor::View::Kind;

constexpr std::string_view uint8_array_marker = "$Uint8Array";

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

Result<FetchBody> cbor_read(std::type_identity<FetchBody>, cbor::View item) {
  if (item.kind() == Kind::Text) {
    TRY(cbor::check_content(item));
    std::string scratch;
    return FetchBody{Bytes(item.string(scratch))};
  }
  auto values = cbor::read_item<std::vector<std::uint8_t>>(item, {});
  if (!values) return fail(std::move(values.error()));
  return FetchBody{Bytes(std::span<const std::uint8_t>(*values))};
}

Result<WriteFileContent> cbor_read(std::type_identity<WriteFileContent>, cbor::View item) {
  TRY(cbor::check_content(item));
  switch (item.kind()) {
    case Kind::Text:
    case Kind::Bytes: {
      std::string scratch;
      const std::string_view s = item.string(scratch);
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      // A chunked string was gathered into the scratch buffer, which is copied.
      return WriteFileContent{SharedBytes::share_or_copy(bytes)};
    }
    case Kind::Array:
      if (auto b = octets(item)) return WriteFileContent{SharedBytes(std::move(*b))};
      if (auto b = uint8_array(item)) return WriteFileContent{SharedBytes(std::move(*b))};
      break;
    default: break;
  }
  return fail("data did not match any variant of untagged enum WriteFileContent");
}

}  // namespace velkor::actions
