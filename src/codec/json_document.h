// A JSON text as it was written, for typed reading.
//
// A value tree of `boost::json::value` cannot say that an object named a key twice: its objects hold
// one entry per key. Yet a record must refuse a repeated key of its own ("duplicate field `a`"),
// while a free-form value inside that record keeps the last of them, as RFC 8259 readers usually
// do. So reading first lays the text out flat, every member in its place, repeats included, and
// the typed reader and the conversion to a value tree each apply their own rule.
//
// The layout is one array of slots in document order. A container's slot holds the index just past
// its last descendant, so a reader skips a value in one step. An object's members are pairs of
// slots, the key first. Texts (keys and strings, unescaped) live in one buffer; a text is never
// longer than its source, so that buffer is allocated once, at the size of the input. A document that
// keeps the text it read takes the texts without escapes from there instead.
//
// Numbers are read exactly from their text, as in codec/json.h. An integer written "-0" reads as
// the integer 0 but remembers its sign: a typed reader of whole numbers refuses it as the negative
// zero it is, a value tree gets 0.
//
// A `Document` is immutable once read and may be shared between threads; a `Node` is a cursor into
// it, valid while the document lives.
#pragma once

#include "support/result.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::json {

struct ParseOptions {
  // Arrays and objects nested deeper than this fail the parse. Readers recurse once per level, so
  // keep it modest.
  std::size_t max_depth = 128;
};

enum class Kind : std::uint8_t { null, boolean, int64, uint64, double_, string, array, object };

class Document;
class Node;

struct Member;

// Iterates the elements of an array or the members of an object.
template <class Item>
class Children {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Document* doc, std::size_t at) : doc_(doc), at_(at) {}
    Item operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    const Document* doc_ = nullptr;
    std::size_t at_ = 0;
  };
  Children(const Document* doc, std::size_t first, std::size_t end) : doc_(doc), first_(first), end_(end) {}
  iterator begin() const { return {doc_, first_}; }
  iterator end() const { return {doc_, end_}; }

 private:
  const Document* doc_;
  std::size_t first_;
  std::size_t end_;
};

class Node {
 public:
  Node(const Document* doc, std::size_t at) : doc_(doc), at_(at) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool boolean() const;
  std::int64_t int64() const;
  std::uint64_t uint64() const;
  double number() const;
  // The integer 0 written with a minus sign.
  bool negative_zero() const;
  std::string_view string() const;
  // Elements of an array, members of an object.
  std::size_t size() const;
  Children<Node> elements() const;
  Children<Member> members() const;

  // The value tree; of a key repeated within one object, the last value stays.
  boost::json::value to_value() const;

 private:
  template <class Item>
  friend class Children;
  const Document* doc_;
  std::size_t at_;
};

struct Member {
  std::string_view key;
  Node value;
};

class Document {
 public:
  // One JSON text (RFC 8259), with white space around it and nothing else. The failures are those
  // of `json::parse` (codec/json.h), except that a repeated key is not one.
  static Result<Document> read(std::string_view text, ParseOptions options = {});
  // The same, the document keeping `text`: a string with nothing to unescape is read where it lies
  // in it, not copied.
  static Result<Document> read_owned(std::string text, ParseOptions options = {});

  Node root() const { return {this, 0}; }

  // A document moves without moving its buffers, but its nodes point at the document itself.
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

 private:
  friend class Node;
  template <class Item>
  friend class Children;
  friend class DocumentBuilder;
  friend class SlotSink;
  Document() = default;

  struct Slot {
    // boolean: 0 or 1; int64/uint64/double: the bits; string: offset in `texts_`; container: index
    // past its last descendant.
    std::uint64_t a = 0;
    // string: length; container: elements or members (the parser's limits keep both below 2^31).
    std::uint32_t b = 0;
    Kind kind = Kind::null;
    bool negative_zero = false;
    bool in_source = false;  // string: the offset is in `source_`, not `texts_`
  };
  std::size_t next(std::size_t at) const {
    const Slot& s = slots_[at];
    return s.kind == Kind::array || s.kind == Kind::object ? s.a : at + 1;
  }

  std::vector<Slot> slots_;
  std::string texts_;
  std::string source_;  // the text read, when the document keeps it
};

template <>
inline Node Children<Node>::iterator::operator*() const {
  return {doc_, at_};
}
template <>
inline Member Children<Member>::iterator::operator*() const {
  return {Node(doc_, at_).string(), Node(doc_, at_ + 1)};
}
template <>
inline Children<Node>::iterator& Children<Node>::iterator::operator++() {
  at_ = doc_->next(at_);
  return *this;
}
template <>
inline Children<Member>::iterator& Children<Member>::iterator::operator++() {
  at_ = doc_->next(at_ + 1);
  return *this;
}

inline Kind Node::kind() const { return doc_->slots_[at_].kind; }

namespace detail {

// What `Document::read` must agree with for every text, in its slots or in its failure: the reading
// by Boost.JSON's parser, its numbers read again from their text. Slower; for checking the reader.
Result<Document> read_reference(std::string_view text, ParseOptions options = {});

}  // namespace detail

}  // namespace velkor::json
