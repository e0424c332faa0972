/*
 * Prepares the CBOR argument bytes of an action call for the header's templates, and reads file
 * content that may arrive in several shapes. The bytes are first searched for the marker text;
 * when it occurs they are read, revived and encoded again before positional_value supplies the
 * item to decode. After a failure, args_context describes the bytes as they came in. The functions
 * share constants but no mutable state.
 */
#include "actor-plugin-abi/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "codec/cbor_reader.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace velkor::abi {
namespace {

constexpr std::string_view undefined_marker = "$Undefined";
constexpr std::string_view uint8_array_marker = "$Uint8Array";
constexpr std::size_t shown_bytes = 96;

Result<cbor::Item> read_item(std::span<const std::uint8_t> bytes) {
  auto item = cbor::read(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  return std::move(*item);
}

bool is_text(const cbor::Value& v, std::string_view text) {
  const std::string* s = v.get<std::string>();
  return s != nullptr && *s == text;
}

// Replaces every ["$Undefined", x] by null.
void revive(cbor::Value& v) {
  if (cbor::Array* items = v.get<cbor::Array>()) {
    if (items->size() == 2 && is_text(items->front(), undefined_marker)) {
      // This assignment destroys the array that items points into, so the function must return
      // without touching it again.
      v = cbor::Value();
      return;
    }
    for (cbor::Value& item : *items) revive(item);
  } else if (cbor::Map* entries = v.get<cbor::Map>()) {
    for (cbor::MapEntry& e : *entries) {
      revive(e.key);
      revive(e.value);
    }
  } else if (cbor::Tag* tag = v.get<cbor::Tag>()) {
    revive(tag->inner());
  }
}

std::optional<Bytes> octets(const cbor::Array& items) {
  Bytes out;
  for (const cbor::Value& item : items) {
    const cbor::Integer* n = item.get<cbor::Integer>();
    // The range is checked before the cast, which would turn 256 into 0. One unfit element rejects
    // the whole array, while an empty array yields empty bytes, not nullopt.
    if (n == nullptr || n->value() < 0 || n->value() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n->value()));
  }
  return out;
}

}  // namespace

namespace detail {

Result<cbor::Value> positional_value(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return cbor::Value(cbor::Array{});
  cbor::Item item = TRY(read_item(bytes));
  if (item.value.is_null()) return cbor::Value(cbor::Array{});
  return std::move(item.value);
}

bool has_undefined_marker(std::span<const std::uint8_t> bytes) {
  // A plain byte search may also hit inside a longer text; that costs one extra decoding and
  // encoding, since revive compares whole strings.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(undefined_marker) != std::string_view::npos;
}

Result<Bytes> revive_undefined(std::span<const std::uint8_t> bytes) {
  cbor::Item item = TRY(read_item(bytes));
  revive(item.value);
  return cbor::encode(item.value);
}

std::string args_context(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t shown = std::min(bytes.size(), shown_bytes);
  std::string hex;
  hex.reserve(2 * shown);
  // The high half comes first, so 0x83 becomes 83. Of 100 bytes, 96 are shown as 192 digits,
  // followed by the ellipsis.
  for (const std::uint8_t b : bytes.first(shown)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return fmt::format("action args cbor ({} bytes): {}{}", bytes.size(), hex, bytes.size() > shown ? "…" : "");
}

}  // namespace detail

Result<WriteFileContent> cbor_read(std::type_identity<WriteFileContent>, const cbor::Value& value) {
  cbor::Content content = TRY(cbor::buffer(value));
  cbor::Value& v = content.value();
  if (std::string* text = v.get<std::string>()) return WriteFileContent{std::move(*text)};
  if (Bytes* bytes = v.get<Bytes>()) {
    // A byte string that is valid UTF-8 becomes text: 68 69 yields "hi", while a lone ff stays
    // bytes.
    if (utf8::is_valid(bytes->span())) return WriteFileContent{std::string(bytes->view())};
    return WriteFileContent{std::move(*bytes)};
  }
  if (const cbor::Array* items = v.get<cbor::Array>()) {
    // Numbers stay bytes even when they would form valid text, and [] ends here as empty content.
    // The marker pair falls through, because its first element is a string.
    if (auto b = octets(*items)) return WriteFileContent{std::move(*b)};
    if (items->size() == 2 && is_text((*items)[0], uint8_array_marker))
      if (const std::string* encoded = (*items)[1].get<std::string>())
        if (auto decoded = base64::decode(*encoded)) return WriteFileContent{std::move(*decoded)};
  }
  return fail("data did not match any variant of untagged enum WriteFileContent");
}

}  // namespace velkor::abi
