/*
 * Converts between JSON values and CBOR. to_cbor and to_json walk a built value by recursion,
 * while cbor_bytes_to_json decodes raw bytes without building a cbor::Value. There, run() calls
 * step() until a root exists; step() reads one head and either opens a container or tag or passes
 * a finished value to deliver(), which closes whatever that value completes. Bytes and tags, which
 * JSON lacks, are shown as objects with "$" keys, and to_cbor does not turn those back.
 */
#include "devkit/host/convert.h"

#include "support/base64.h"

#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velkor::devkit {

cbor::Value to_cbor(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return cbor::Value();
    case boost::json::kind::bool_: return cbor::Value(v.get_bool());
    case boost::json::kind::int64: return cbor::Value(v.get_int64());
    case boost::json::kind::uint64: return cbor::Value(v.get_uint64());
    case boost::json::kind::double_: return cbor::Value(v.get_double());
    case boost::json::kind::string: return cbor::Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      cbor::Array a;
      for (const auto& e : v.get_array()) a.push_back(to_cbor(e));
      return cbor::Value(std::move(a));
    }
    case boost::json::kind::object: {
      cbor::Map m;
      for (const auto& kv : v.get_object()) m.push_back({cbor::Value(std::string(kv.key())), to_cbor(kv.value())});
      return cbor::Value(std::move(m));
    }
  }
  return cbor::Value();
}

boost::json::value to_json(const cbor::Value& v) {
  using K = cbor::Value::Kind;
  switch (v.kind()) {
    case K::Null: return nullptr;
    case K::Bool: return *v.get<bool>();
    case K::Integer: {
      const auto i = v.get<cbor::Integer>()->value();
      // A non-negative integer is held as uint64, even a 5. Below INT64_MIN only a double has the
      // range, so digits may be lost.
      if (i >= 0 && i <= static_cast<__int128>(UINT64_MAX)) return static_cast<std::uint64_t>(i);
      if (i >= INT64_MIN) return static_cast<std::int64_t>(i);
      return static_cast<double>(i);
    }
    case K::Float: return *v.get<double>();
    case K::Bytes: return {{"$bytes", base64::encode(v.get<Bytes>()->span())}};
    case K::Text: return boost::json::string(*v.get<std::string>());
    case K::Tag: {
      const auto* t = v.get<cbor::Tag>();
      return {{"$tag", t->number()}, {"value", to_json(t->inner())}};
    }
    case K::Array: {
      boost::json::array a;
      for (const auto& e : *v.get<cbor::Array>()) a.push_back(to_json(e));
      return a;
    }
    case K::Map: {
      boost::json::object o;
      for (const auto& e : *v.get<cbor::Map>()) {
        const auto* key = e.key.get<std::string>();
        // Keys that are not text all become "?", and a later one overwrites: {1: "a", 2: "b"}
        // shows as {"?": "b"}.
        o[key ? *key : std::string("?")] = to_json(e.value);
      }
      return o;
    }
  }
  return nullptr;
}

namespace {

// Reads CBOR into JSON one item at a time with a stack of open containers, so that a reply of any
// depth costs heap, not stack. Containers deeper than kShownDepth are read through but shown as "…".
class JsonFromCbor {
 public:
  explicit JsonFromCbor(std::span<const std::uint8_t> b) : b_(b) {}

  // Good for one call, as the result is moved out of root_. Bytes left over after the item make
  // the whole reply unreadable.
  boost::json::value run() {
    while (!root_) {
      if (!step()) return {{"$unreadable", why_}};
    }
    if (at_ != b_.size()) return {{"$unreadable", "bytes after the item"}};
    return std::move(*root_);
  }

 private:
  // One container or tag still waiting for items. `left` means nothing for an indefinite container
  // or a tag; `key` holds a map's key until its value arrives.
  struct Open {
    boost::json::value container;  // an array or an object; null while hidden
    std::uint64_t left = 0;         // items still to come (keys and values for a map)
    bool indefinite = false;
    bool map = false;
    bool hidden = false;
    std::optional<std::uint64_t> tag;  // a tag: its one item, then {"$tag", "value"}
    std::string key;
    bool have_key = false;
  };

  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }
  std::optional<std::uint64_t> argument(std::uint8_t info) {
    if (info < 24) return info;
    if (info > 27) return std::nullopt;
    // 24 to 27 stand for 1, 2, 4 or 8 bytes, most significant first: info 25 with the bytes 01 00
    // gives 256.
    const std::size_t n = std::size_t{1} << (info - 24);
    if (b_.size() - at_ < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[at_++];
    return v;
  }
  bool hidden_here() const { return !open_.empty() && open_.back().hidden; }

  // One value is complete: into the open container, or the root.
  void deliver(boost::json::value v) {
    // A loop in place of recursion, since one value may complete several containers: in 81 81 01
    // the 1 ends the inner array, which in turn ends the outer one, giving [[1]].
    for (;;) {
      if (open_.empty()) {
        root_ = std::move(v);
        return;
      }
      Open& top = open_.back();
      if (top.tag) {
        // Built before pop_back, which ends the life of `top`.
        boost::json::value tagged = top.hidden ? boost::json::value("…")
                                               : boost::json::value{{"$tag", *top.tag}, {"value", std::move(v)}};
        open_.pop_back();
        v = std::move(tagged);
        continue;
      }
      if (!top.hidden) {
        if (!top.map) {
          top.container.as_array().push_back(std::move(v));
        } else if (!top.have_key) {
          top.key = v.is_string() ? std::string(v.as_string()) : std::string("?");
          top.have_key = true;
        } else {
          top.container.as_object()[top.key] = std::move(v);
          top.have_key = false;
        }
      }
      // `indefinite` is tested first so that its `left` of 0 is not decremented, which would wrap.
      if (top.indefinite || --top.left > 0) return;
      v = close();
    }
  }
  boost::json::value close() {
    Open top = std::move(open_.back());
    open_.pop_back();
    // The entry is already popped, so hidden_here() asks about its parent: only the outermost
    // hidden container becomes the mark, while those within it yield a null that is dropped.
    return top.hidden && !hidden_here() ? boost::json::value("…") : std::move(top.container);
  }
  void open(bool map, std::optional<std::uint64_t> count) {
    Open o;
    o.map = map;
    o.indefinite = !count;
    o.left = count.value_or(0);
    // Open tags count towards the depth as well. With 64 entries open the next container is
    // hidden, and so is all it holds.
    o.hidden = hidden_here() || open_.size() >= kShownDepth;
    if (!o.hidden) o.container = map ? boost::json::value(boost::json::object()) : boost::json::value(boost::json::array());
    // An empty container gets no item that could close it, so it is closed here.
    if (count && *count == 0) {
      open_.push_back(std::move(o));
      deliver_closed();
      return;
    }
    open_.push_back(std::move(o));
  }
  void deliver_closed() { deliver(close()); }

  bool step() {
    if (at_ >= b_.size()) return fail("cbor ended early");
    const std::uint8_t head = b_[at_++];
    const int major = head >> 5;
    const std::uint8_t info = head & 31;
    // Must come before the major 7 branch, which 0xFF would otherwise reach. The innermost entry
    // has to be indefinite, so a break directly inside a tag fails.
    if (head == 0xFF) {
      if (open_.empty() || !open_.back().indefinite || open_.back().have_key) return fail("a break out of place");
      deliver_closed();
      return true;
    }
    // Text or bytes of indefinite length are not taken here and fail at argument().
    if (info == 31 && (major == 4 || major == 5)) {
      open(major == 5, std::nullopt);
      return true;
    }
    if (major == 7) {
      if (info == 20 || info == 21) deliver(info == 21);
      else if (info == 22 || info == 23) deliver(nullptr);
      else if (info >= 25 && info <= 27) {
        const auto bits = argument(info);
        if (!bits) return fail("cbor ended early");
        deliver(info == 27 ? std::bit_cast<double>(*bits)
                : info == 26 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)))
                             : static_cast<double>(half_to_float(static_cast<std::uint16_t>(*bits))));
      } else {
        return fail("a simple value this host does not show");
      }
      return true;
    }
    const auto n = argument(info);
    if (!n) return fail(info > 27 ? "an encoding this host does not show" : "cbor ended early");
    switch (major) {
      case 0: deliver(*n); return true;
      case 1:
        // CBOR stores -1 - n: n = 0 is -1, and n = INT64_MAX is exactly INT64_MIN. Beyond that a
        // double takes over and may round.
        if (*n <= static_cast<std::uint64_t>(INT64_MAX)) deliver(-1 - static_cast<std::int64_t>(*n));
        else deliver(-1.0 - static_cast<double>(*n));
        return true;
      case 2:
      case 3: {
        if (b_.size() - at_ < *n) return fail("cbor ended early");
        const auto piece = b_.subspan(at_, static_cast<std::size_t>(*n));
        at_ += static_cast<std::size_t>(*n);
        if (hidden_here()) deliver(nullptr);
        else if (major == 2) deliver(boost::json::value{{"$bytes", base64::encode(piece)}});
        else deliver(boost::json::string(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())));
        return true;
      }
      case 4:
      case 5: {
        // Each item takes at least one byte: a count beyond what is left cannot be met.
        const std::uint64_t items = major == 5 ? *n * 2 : *n;
        // *n is tested too because *n * 2 wraps: 2^63 pairs would come out as 0 items and pass for
        // an empty map.
        if ((major == 5 && *n > UINT64_MAX / 2) || items > b_.size() - at_) return fail("cbor ended early");
        open(major == 5, items);
        return true;
      }
      case 6: {
        Open o;
        o.tag = n;
        o.hidden = hidden_here();
        open_.push_back(std::move(o));
        return true;
      }
      default:
        break;
    }
    return fail("an encoding this host does not show");
  }

  static float half_to_float(std::uint16_t h) {
    // Bias 15 and 10 mantissa bits give exponent - 25: 0x3C00 has exponent 15 and mantissa 0, so
    // 1024 * 2^-10 = 1. Exponent 0 has no implicit leading bit, so no 1024 is added.
    const int exponent = (h >> 10) & 31, mantissa = h & 1023;
    const float value = exponent == 0    ? std::ldexp(static_cast<float>(mantissa), -24)
                        : exponent == 31 ? (mantissa == 0 ? INFINITY : NAN)
                                         : std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    return (h & 0x8000) ? -value : value;
  }

  static constexpr std::size_t kShownDepth = 64;
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
  std::vector<Open> open_;
  std::optional<boost::json::value> root_;
  std::string why_;
};

}  // namespace

boost::json::value cbor_bytes_to_json(const Bytes& bytes) {
  // No bytes at all are shown as null, not as unreadable.
  if (bytes.empty()) return nullptr;
  return JsonFromCbor(bytes.span()).run();
}

}  // namespace velkor::devkit
