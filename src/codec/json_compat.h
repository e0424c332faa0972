// The JSON-compatible CBOR form of replies and broadcasts.
//
// The host's clients read what the plug-in sends as they would read the same value written as JSON,
// so every value goes out as one CBOR item shaped like JSON: records are maps keyed by their declared
// keys, in field order; enumerations are their names; optional values are null or the value itself;
// JSON trees keep their shape with object keys in ascending order. Byte strings, which JSON lacks, are
// the two-element array ["$Uint8Array", "<padded standard base64>"], never a CBOR byte string; the
// base64 text is encoded straight into the output, whose size is known in advance (a `base64::Text`
// makes the same pair with its text as it stands).
//
// Heads are shortest-form and every length is definite; floats use the shortest exact precision.
// `encode_json_compat` writes one item and nothing after it; `encode_broadcast` wraps the value in a
// one-element array, the shape of every broadcast payload.
//
// A type may supply its own form with an ADL function
// `void velkor_json_compat(cbor::JsonCompatWriter&, const T&)`; none of the types here can fail, so
// the results are failures only where such a function reports one through `JsonCompatWriter::fail`.
#pragma once

#include "codec/cbor_writer.h"
#include "codec/record.h"
#include "codec/traits.h"
#include "support/base64.h"
#include "support/bytes.h"
#include "support/shared_bytes.h"
#include "support/result.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velkor::cbor {

class JsonCompatWriter;

namespace detail {
template <class T>
concept HasCustomForm = requires(JsonCompatWriter& w, const T& v) { velkor_json_compat(w, v); };
}  // namespace detail

class JsonCompatWriter {
 public:
  explicit JsonCompatWriter(Bytes& out) : w_(out) {}

  template <class T>
  void value(const T& v);

  // The "$Uint8Array" pair.
  void bytes(std::span<const std::uint8_t> b) {
    w_.array(2);
    w_.text("$Uint8Array");
    const std::size_t n = base64::encoded_size(b.size());
    w_.head(Major::Text, n);
    base64::encode_into(b, reinterpret_cast<char*>(w_.out().extend(n)));
  }
  void json(const boost::json::value& v);

  cbor::Writer& raw() { return w_; }
  // For custom forms: records a failure (the first one wins); the output is then dropped.
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  template <codec::Record R>
  static std::size_t entries(const R& r);
  template <codec::Record R>
  void fields(const R& r);

  cbor::Writer w_;
  std::optional<Error> error_;
};

template <codec::Record R>
std::size_t JsonCompatWriter::entries(const R& r) {
  std::size_t n = 0;
  codec::for_each_field<R>([&](auto f) {
    using F = decltype(f);
    if constexpr (F::flatten) n += entries(F::get(r));
    else if constexpr (F::omit_absent) n += F::get(r).has_value() ? 1 : 0;
    else ++n;
  });
  return n;
}

template <codec::Record R>
void JsonCompatWriter::fields(const R& r) {
  codec::for_each_field<R>([&](auto f) {
    using F = decltype(f);
    if constexpr (F::flatten) {
      fields(F::get(r));
    } else {
      if constexpr (F::omit_absent)
        if (!F::get(r).has_value()) return;
      w_.text(F::key);
      value(F::get(r));
    }
  });
}

template <class T>
void JsonCompatWriter::value(const T& v) {
  if constexpr (detail::HasCustomForm<T>) {
    velkor_json_compat(*this, v);
  } else if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, std::nullptr_t>) {
    w_.null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w_.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w_.unsigned_int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w_.signed_int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w_.float64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w_.text(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, SharedBytes>) {
    bytes(v.span());
  } else if constexpr (std::is_same_v<T, base64::Text>) {
    // The pair its bytes would make: canonical text is the one encoding of them.
    w_.array(2);
    w_.text("$Uint8Array");
    w_.text(v.str());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    json(v);
  } else if constexpr (codec::is_optional<T>::value) {
    if (v) value(*v);
    else w_.null();
  } else if constexpr (codec::is_vector<T>::value) {
    w_.array(v.size());
    for (const auto& e : v) value(e);
  } else if constexpr (codec::is_map<T>::value) {
    w_.map(v.size());
    for (const auto& [k, e] : v) {
      value(k);
      value(e);
    }
  } else if constexpr (codec::Enum<T>) {
    w_.text(codec::enum_name(v));
  } else if constexpr (codec::Union<T>) {
    constexpr auto spec = codec::union_spec<T>;
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          const std::string_view name = codec::variant_name<T>(v.value.index());
          if constexpr (spec.tagging.kind == codec::Tagging::Untagged) {
            value(alt);
          } else if constexpr (spec.tagging.kind == codec::Tagging::External) {
            w_.map(1);
            w_.text(name);
            value(alt);
          } else {
            static_assert(codec::Record<A>, "an internally tagged union holds records");
            w_.map(1 + entries(alt));
            w_.text(spec.tagging.tag);
            w_.text(name);
            fields(alt);
          }
        },
        v.value);
  } else if constexpr (codec::Record<T>) {
    w_.map(entries(v));
    fields(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON-compatible CBOR form for this type");
  }
}

template <class T>
Result<Bytes> encode_json_compat(const T& v) {
  Bytes out;
  JsonCompatWriter w(out);
  w.value(v);
  if (w.error()) return fail(*w.error());
  return out;
}

// A broadcast payload: the value as the one element of an array.
template <class T>
Result<Bytes> encode_broadcast(const T& v) {
  Bytes out;
  JsonCompatWriter w(out);
  w.raw().array(1);
  w.value(v);
  if (w.error()) return fail(*w.error());
  return out;
}

}  // namespace velkor::cbor
