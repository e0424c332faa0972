// A read-only view of one CBOR item inside bytes that passed validation.
//
// `View::first(bytes)` validates the first item of a byte span (`validate`, cbor_reader.h: the same
// acceptance and the same failures as `read`) and views it; every view reached from it (elements,
// entries, tag contents) is again a view of a valid item. A view reads the item as `read` would, without
// building anything:
//   - undefined reads as null; half, single and double floats as doubles;
//   - a bignum (tag 2 or 3 over a byte string of at most 16 bytes) with at most 8 significant bytes is
//     an integer; every other tag, other bignums included, is a tag, whose content is the item as sent;
//   - a text or byte string sent in chunks is the concatenation of its chunks;
//   - arrays and maps of definite or indefinite length hold their elements or entries in input order.
//
// A view is a pointer to the item's first byte: it is valid as long as those bytes are, is cheap to
// copy, and never allocates except where a function says so. Every step trusts the validation; a view
// of bytes that did not pass it must never be made. Finding where an item ends walks it (it does not
// recurse): stepping from an element to the next walks the element, and `count` walks an indefinite
// container, so a caller that goes through every element itself, at any depth, steps with
// `advance_past` to stay linear in the bytes. Views are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"

namespace velkor::cbor {

class View;

namespace detail {
struct ViewAccess;
}

class View {
 public:
  using Kind = Value::Kind;

  // The first item of `bytes` (whatever follows it is ignored), once it has passed validation.
  static std::expected<View, ReadError> first(std::span<const std::uint8_t> bytes);
  // Views of constant items: null, and the empty array.
  static View null();
  static View empty_array();

  Kind kind() const {
    const std::uint8_t initial = *p_;
    switch (initial >> 5) {
      case 0:
      case 1: return Kind::Integer;
      case 2: return Kind::Bytes;
      case 3: return Kind::Text;
      case 4: return Kind::Array;
      case 5: return Kind::Map;
      case 6: return tag_kind();
      default:
        switch (initial & 0x1F) {
          case 20:
          case 21: return Kind::Bool;
          case 22:
          case 23: return Kind::Null;
          default: return Kind::Float;
        }
    }
  }
  bool is_null() const { return kind() == Kind::Null; }

  // The scalar of a Bool, Integer or Float item.
  bool boolean() const;
  Integer integer() const;
  double number() const;

  // Text and Bytes: the length of the concatenated string, and its chunks (one for a definite
  // string, none for an empty chunked one), passed to `f(std::span<const std::uint8_t>)` in order.
  std::size_t string_size() const;
  template <class F>
  void for_each_chunk(F&& f) const;
  // The concatenated string: viewed in place when it is in one piece, otherwise gathered into
  // `scratch` (which then holds it, and which the result then refers to).
  std::string_view string(std::string& scratch) const;
  // Whether the string is exactly `text`; allocates nothing.
  bool string_equals(std::string_view text) const;

  // Tag: its number, and its content.
  std::uint64_t tag_number() const;
  View tag_content() const;

  // Array and Map.
  bool indefinite() const;
  // Elements of an array, entries of a map.
  std::size_t count() const;

  struct Entry;
  class Elements;
  class Entries;
  Elements elements() const;  // Array
  Entries entries() const;    // Map

  // The item's bytes, from its first byte to its last (a break included); `size` walks the item.
  const std::uint8_t* data() const { return p_; }
  std::size_t size() const;
  std::span<const std::uint8_t> encoded() const { return {p_, size()}; }
  // The bytes of the item's head: the initial byte and its argument (for a tag, the tag number alone).
  std::size_t head_size() const;

 private:
  friend struct detail::ViewAccess;
  explicit View(const std::uint8_t* p) : p_(p) {}
  Kind tag_kind() const;  // Integer for a bignum of at most 8 significant bytes, otherwise Tag

  const std::uint8_t* p_;
};

namespace detail {

// The head of a valid item: major type, additional information (31 for an indefinite length),
// argument (0 for an indefinite length; a float's bits) and where the item's content starts.
struct ViewHead {
  std::uint8_t major;
  std::uint8_t info;
  std::uint64_t argument;
  const std::uint8_t* content;
};

inline ViewHead view_head(const std::uint8_t* p) {
  const std::uint8_t initial = *p;
  ViewHead h{static_cast<std::uint8_t>(initial >> 5), static_cast<std::uint8_t>(initial & 0x1F), 0, p + 1};
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info < 28) {
    const std::size_t n = std::size_t{1} << (h.info - 24);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[1 + i];
    h.argument = v;
    h.content = p + 1 + n;
  }
  return h;
}

// The first byte after a container or tag at `p`.
const std::uint8_t* skip_nested(const std::uint8_t* p);

// The first byte after the valid item at `p`.
inline const std::uint8_t* skip(const std::uint8_t* p) {
  const ViewHead h = view_head(p);
  switch (h.major) {
    case 0:
    case 1:
    case 7: return h.content;
    case 2:
    case 3:
      if (h.info != 31) return h.content + h.argument;
      break;
    default: break;
  }
  return skip_nested(p);
}

double half_to_double(std::uint16_t bits);

struct ViewAccess {
  static View trusted(const std::uint8_t* p) { return View(p); }
};

// The count of a container that ends with a break.
inline constexpr std::uint64_t open_ended = ~std::uint64_t{0};

}  // namespace detail

struct View::Entry {
  View key;
  View value;
};

class View::Elements {
 public:
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    View operator*() const { return detail::ViewAccess::trusted(p_); }
    // Past the last element of a definite array nothing more is walked.
    iterator& operator++() {
      if (left_ == detail::open_ended || --left_ != 0) p_ = detail::skip(p_);
      return *this;
    }
    void operator++(int) { ++*this; }
    // The same as ++ for a caller that went through the current element and knows where it ends.
    iterator& advance_past(const std::uint8_t* end) {
      if (left_ == detail::open_ended || --left_ != 0) p_ = end;
      return *this;
    }
    bool operator==(std::default_sentinel_t) const {
      return left_ == 0 || (left_ == detail::open_ended && *p_ == 0xFF);
    }

   private:
    friend class Elements;
    iterator(const std::uint8_t* p, std::uint64_t left) : p_(p), left_(left) {}
    const std::uint8_t* p_;
    std::uint64_t left_;  // `open_ended` until the break
  };

  iterator begin() const { return iterator(first_, left_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class View;
  Elements(const std::uint8_t* first, std::uint64_t left) : first_(first), left_(left) {}
  const std::uint8_t* first_;
  std::uint64_t left_;
};

class View::Entries {
 public:
  class iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    Entry operator*() const {
      return {detail::ViewAccess::trusted(key_), detail::ViewAccess::trusted(detail::skip(key_))};
    }
    // Past the last entry of a definite map nothing more is walked.
    iterator& operator++() {
      if (left_ == detail::open_ended || --left_ != 0) key_ = detail::skip(detail::skip(key_));
      return *this;
    }
    void operator++(int) { ++*this; }
    // The same as ++ for a caller that went through the current entry and knows where its value ends.
    iterator& advance_past(const std::uint8_t* end) {
      if (left_ == detail::open_ended || --left_ != 0) key_ = end;
      return *this;
    }
    bool operator==(std::default_sentinel_t) const {
      return left_ == 0 || (left_ == detail::open_ended && *key_ == 0xFF);
    }

   private:
    friend class Entries;
    iterator(const std::uint8_t* key, std::uint64_t left) : key_(key), left_(left) {}
    const std::uint8_t* key_;
    std::uint64_t left_;
  };

  iterator begin() const { return iterator(first_, left_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  friend class View;
  Entries(const std::uint8_t* first, std::uint64_t left) : first_(first), left_(left) {}
  const std::uint8_t* first_;
  std::uint64_t left_;
};

inline View::Elements View::elements() const {
  const detail::ViewHead h = detail::view_head(p_);
  return Elements(h.content, h.info == 31 ? detail::open_ended : h.argument);
}

inline View::Entries View::entries() const {
  const detail::ViewHead h = detail::view_head(p_);
  return Entries(h.content, h.info == 31 ? detail::open_ended : h.argument);
}

template <class F>
void View::for_each_chunk(F&& f) const {
  const detail::ViewHead h = detail::view_head(p_);
  if (h.info != 31) {
    f(std::span<const std::uint8_t>(h.content, static_cast<std::size_t>(h.argument)));
    return;
  }
  for (const std::uint8_t* q = h.content; *q != 0xFF;) {
    const detail::ViewHead piece = detail::view_head(q);
    f(std::span<const std::uint8_t>(piece.content, static_cast<std::size_t>(piece.argument)));
    q = piece.content + piece.argument;
  }
}

}  // namespace velkor::cbor
