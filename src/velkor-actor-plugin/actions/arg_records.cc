#include "velkor-actor-plugin/actions/arg_records.h"

#include <string_view>

#include "codec/cbor_read.h"
#include "support/base64.h"
#include "support/utf8.h"

namespace velkor::actions {
namespace {

constexpr std::string_view uint8_array_marker = "$Uint8Array";

bool is_text(const cbor::Value& v, std::string_view text) {
  const std::string* s = v.get<std::string>();
  return s != nullptr && *s == text;
}

std::optional<Bytes> octets(const cbor::Array& items) {
  Bytes out;
  for (const cbor::Value& item : items) {
    const cbor::Integer* n = item.get<cbor::Integer>();
    if (n == nullptr || n->value() < 0 || n->value() > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n->value()));
  }
  return out;
}

}  // namespace

Result<WriteFileContent> cbor_read(std::type_identity<WriteFileContent>, const cbor::Value& value) {
  cbor::Content content = TRY(cbor::buffer(value));
  cbor::Value& v = content.value();
  if (std::string* text = v.get<std::string>()) return WriteFileContent{std::move(*text)};
  if (Bytes* bytes = v.get<Bytes>()) {
    if (utf8::is_valid(bytes->span())) return WriteFileContent{std::string(bytes->view())};
    return WriteFileContent{std::move(*bytes)};
  }
  if (const cbor::Array* items = v.get<cbor::Array>()) {
    if (auto b = octets(*items)) return WriteFileContent{std::move(*b)};
    if (items->size() == 2 && is_text((*items)[0], uint8_array_marker))
      if (const std::string* encoded = (*items)[1].get<std::string>())
        if (auto decoded = base64::decode(*encoded)) return WriteFileContent{std::move(*decoded)};
  }
  return fail("data did not match any variant of untagged enum WriteFileContent");
}

}  // namespace velkor::actions
