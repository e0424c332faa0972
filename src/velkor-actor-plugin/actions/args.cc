#include "velkor-actor-plugin/actions/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "codec/cbor_reader.h"

namespace velkor::actions {
namespace {

constexpr std::string_view undefined_marker = "$Undefined";
constexpr std::size_t shown_bytes = 96;

bool is_envelope(const cbor::Value& v) {
  const cbor::Array* items = v.get<cbor::Array>();
  if (items == nullptr || items->size() != 2) return false;
  const std::string* first = items->front().get<std::string>();
  return first != nullptr && *first == undefined_marker;
}

}  // namespace

void revive_undefined_envelopes(cbor::Value& v) {
  if (is_envelope(v)) {
    v = cbor::Value();
  } else if (cbor::Array* items = v.get<cbor::Array>()) {
    for (cbor::Value& item : *items) revive_undefined_envelopes(item);
  } else if (cbor::Map* entries = v.get<cbor::Map>()) {
    std::erase_if(*entries, [](const cbor::MapEntry& e) { return is_envelope(e.value); });
    for (cbor::MapEntry& e : *entries) revive_undefined_envelopes(e.value);
  } else if (cbor::Tag* tag = v.get<cbor::Tag>()) {
    revive_undefined_envelopes(tag->inner());
  }
}

namespace detail {

bool has_undefined_marker(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(undefined_marker) != std::string_view::npos;
}

Result<Bytes> revive_undefined(std::span<const std::uint8_t> bytes) {
  auto item = cbor::read(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  revive_undefined_envelopes(item->value);
  return cbor::encode(item->value);
}

std::string args_context(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  const std::size_t shown = std::min(bytes.size(), shown_bytes);
  std::string hex;
  hex.reserve(2 * shown);
  for (const std::uint8_t b : bytes.first(shown)) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return fmt::format("action args cbor ({} bytes): {}{}", bytes.size(), hex, bytes.size() > shown ? "…" : "");
}

}  // namespace detail
}  // namespace velkor::actions
