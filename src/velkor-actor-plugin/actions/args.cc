#include "velkor-actor-plugin/actions/args.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/cbor_view.h"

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

// Writes the count of a map whose head was copied to `head`, in the head's own width; the count is
// smaller than the one it replaces, so it fits.
void patch_count(std::uint8_t* head, std::size_t head_size, std::uint64_t count) {
  if (head_size == 1) {
    head[0] = static_cast<std::uint8_t>((head[0] & 0xE0) | count);
    return;
  }
  for (std::size_t i = head_size - 1; i >= 1; --i, count >>= 8) head[i] = static_cast<std::uint8_t>(count);
}

struct Revived {
  const std::uint8_t* end;  // where the item ended in the input
  bool envelope;            // it was an undefined envelope, written as null
};

// Appends the revived item to `out`, which has room for the item's own bytes. Each input byte is
// looked at a bounded number of times, however deep the item.
Revived revive(cbor::View v, Bytes& out) {
  using Kind = cbor::View::Kind;
  const std::size_t start = out.size();
  switch (v.kind()) {
    case Kind::Array: {
      const std::uint8_t* at = v.data() + v.head_size();
      out.append(std::span(v.data(), at));
      std::size_t n = 0;
      bool marked = false;
      const cbor::View::Elements items = v.elements();
      for (auto item = items.begin(); item != items.end(); item.advance_past(at)) {
        if (n++ == 0) marked = (*item).kind() == Kind::Text && (*item).string_equals(undefined_marker);
        at = revive(*item, out).end;
      }
      if (v.indefinite()) {
        out.push_back(0xFF);
        ++at;
      }
      if (!marked || n != 2) return {at, false};
      out.resize(start);
      out.push_back(0xF6);
      return {at, true};
    }
    case Kind::Map: {
      const std::size_t head_size = v.head_size();
      const std::uint8_t* at = v.data() + head_size;
      out.append(std::span(v.data(), at));
      std::size_t kept = 0;
      const cbor::View::Entries entries = v.entries();
      for (auto entry = entries.begin(); entry != entries.end(); entry.advance_past(at)) {
        const auto [key, value] = *entry;
        const std::size_t entry_start = out.size();
        out.append(std::span(key.data(), value.data()));
        const Revived revived = revive(value, out);
        if (revived.envelope) out.resize(entry_start);
        else ++kept;
        at = revived.end;
      }
      if (v.indefinite()) {
        out.push_back(0xFF);
        ++at;
      } else if (kept != v.count()) {
        patch_count(out.data() + start, head_size, kept);
      }
      return {at, false};
    }
    case Kind::Tag:
      out.append(std::span(v.data(), v.head_size()));
      return {revive(v.tag_content(), out).end, false};
    default: {
      const auto bytes = v.encoded();
      out.append(bytes);
      return {bytes.data() + bytes.size(), false};
    }
  }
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
  const auto item = cbor::View::first(bytes);
  if (!item) return fail(Error(item.error().text()).context("decode action args from cbor"));
  Bytes out = Bytes::with_capacity(item->size());
  revive(*item, out);
  return out;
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
