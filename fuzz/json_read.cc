// Any input reads alike through `Document::read`, `json::parse` and the reference reader, with the
// default nesting limit and with a small one: the same acceptance and error text, the same nodes
// (kinds, values bit for bit, the sign of an integer zero, texts, members in order) and the same value
// tree as built plainly from the reference's nodes. What parses writes a form that parses back to the
// same value and is written the same way again.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.h"

namespace {

namespace json = velkor::json;
namespace bj = boost::json;

bool same(const json::Node& a, const json::Node& b) {
  if (a.kind() != b.kind() || a.negative_zero() != b.negative_zero()) return false;
  switch (a.kind()) {
    case json::Kind::null: return true;
    case json::Kind::boolean: return a.boolean() == b.boolean();
    case json::Kind::int64: return a.int64() == b.int64();
    case json::Kind::uint64: return a.uint64() == b.uint64();
    case json::Kind::double_:
      return std::bit_cast<std::uint64_t>(a.number()) == std::bit_cast<std::uint64_t>(b.number());
    case json::Kind::string: return a.string() == b.string();
    case json::Kind::array: {
      if (a.size() != b.size()) return false;
      auto j = b.elements().begin();
      for (const json::Node& e : a.elements())
        if (!same(e, *j++)) return false;
      return j == b.elements().end();
    }
    case json::Kind::object: {
      if (a.size() != b.size()) return false;
      auto j = b.members().begin();
      for (const json::Member& m : a.members()) {
        const json::Member n = *j++;
        if (m.key != n.key || !same(m.value, n.value)) return false;
      }
      return j == b.members().end();
    }
  }
  return false;
}

// The value tree of a node built the plain way: of a key repeated within one object, the last value
// replaces the first in its place.
bj::value plain_value(const json::Node& node) {
  switch (node.kind()) {
    case json::Kind::null: return nullptr;
    case json::Kind::boolean: return node.boolean();
    case json::Kind::int64: return node.int64();
    case json::Kind::uint64: return node.uint64();
    case json::Kind::double_: return node.number();
    case json::Kind::string: return bj::string(node.string());
    case json::Kind::array: {
      bj::array out;
      for (const json::Node& e : node.elements()) out.push_back(plain_value(e));
      return out;
    }
    case json::Kind::object: {
      bj::object out;
      for (const json::Member& m : node.members()) out.insert_or_assign(m.key, plain_value(m.value));
      return out;
    }
  }
  return nullptr;
}

// Kinds and bits, and members in their order: stricter than `==`.
bool same(const bj::value& a, const bj::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::double_:
      return std::bit_cast<std::uint64_t>(a.get_double()) == std::bit_cast<std::uint64_t>(b.get_double());
    case bj::kind::array: {
      const bj::array &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      const bj::object &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->key() != j->key() || !same(i->value(), j->value())) return false;
      return true;
    }
    default: return a == b;
  }
}

void check_readers_agree(std::string_view text, json::ParseOptions options) {
  auto doc = json::Document::read(text, options);
  auto reference = json::detail::read_reference(text, options);
  auto value = json::parse(text, options);
  if (doc.has_value() != reference.has_value() || value.has_value() != reference.has_value()) std::abort();
  if (!reference) {
    if (doc.error().text() != reference.error().text() || value.error().text() != reference.error().text())
      std::abort();
    return;
  }
  if (!same(doc->root(), reference->root())) std::abort();
  if (!same(*value, plain_value(reference->root()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_readers_agree(text, {});
  check_readers_agree(text, {.max_depth = 3});
  auto value = json::parse(text);
  if (!value) return 0;
  const std::string written = json::write(*value);
  auto again = json::parse(written);
  if (!again || *again != *value) std::abort();
  if (json::write(*again) != written) std::abort();
  return 0;
}
