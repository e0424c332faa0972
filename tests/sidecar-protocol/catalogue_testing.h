// Helpers for testing a message catalogue from its declarations: a filler that gives every field a
// value unlike its default, a round trip of every variant of a union, and wire bytes written as text.
#pragma once

#include "codec/bare.h"
#include "codec/record.h"
#include "codec/traits.h"
#include "support/bytes.h"

#include <boost/mp11/algorithm.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velkor::catalogue_testing {

using codec::is_map;
using codec::is_optional;
using codec::is_vector;

// Every value it produces differs from the one before, so two fields of one type that the encoding
// swapped or dropped cannot go unnoticed in a round trip. Nested unions take varying variants.
class Filler {
 public:
  template <class T>
  void fill(T& out) {
    const std::uint64_t n = next_++;
    if constexpr (std::is_same_v<T, bool>) {
      out = true;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      out = static_cast<T>(-static_cast<T>(n * 7 + 1));
    } else if constexpr (std::is_integral_v<T>) {
      out = static_cast<T>(n * 7 + 1);
    } else if constexpr (std::is_same_v<T, std::string>) {
      out = "f" + std::to_string(n) + "\xC3\xA9";
    } else if constexpr (std::is_same_v<T, Bytes>) {
      const std::uint8_t bytes[] = {static_cast<std::uint8_t>(n), 0, 0xFF};
      out = Bytes(std::span(bytes));
    } else if constexpr (is_optional<T>::value) {
      fill(out.emplace());
    } else if constexpr (is_vector<T>::value) {
      fill(out.emplace_back());
      fill(out.emplace_back());
    } else if constexpr (is_map<T>::value) {
      for (int i = 0; i < 2; ++i) {
        typename T::key_type k{};
        fill(k);
        fill(out[k]);
      }
    } else if constexpr (codec::Enum<T>) {
      std::vector<T> values;
      codec::for_each_enumerator<T>([&](T v, std::string_view) { values.push_back(v); });
      out = values.size() > 1 ? values[1 + n % (values.size() - 1)] : values[0];
    } else if constexpr (codec::Union<T>) {
      constexpr std::size_t size = std::variant_size_v<codec::union_variant_t<T>>;
      boost::mp11::mp_with_index<size>(n % size, [&](auto i) { fill(out.value.template emplace<i>()); });
    } else if constexpr (codec::Record<T>) {
      codec::for_each_field<T>([&](auto f) { fill(decltype(f)::get(out)); });
    } else {
      static_assert(sizeof(T) == 0, "no filler for this type");
    }
  }

 private:
  std::uint64_t next_ = 1;
};

// Builds every variant of U filled with non-default values, encodes it (at the size found beforehand),
// decodes it and compares.
// Also checks that the tag is the variant's index and, unless `record_named` is false, that each
// variant is named after the record it holds.
template <class U>
void expect_every_variant_round_trips(bool record_named = true) {
  using V = codec::union_variant_t<U>;
  boost::mp11::mp_for_each<boost::mp11::mp_iota_c<std::variant_size_v<V>>>([&](auto i) {
    using Alt = std::variant_alternative_t<i, V>;
    const std::string_view name = codec::variant_name<U>(i);
    SCOPED_TRACE(std::string(codec::union_spec<U>.name) + "::" + std::string(name));
    if (record_named) EXPECT_EQ(name, codec::record_name<Alt>);
    U value;
    Filler{}.fill(value.value.template emplace<i>());
    const Bytes bytes = bare::encode(value);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bare::encoded_size(value), bytes.size());
    EXPECT_EQ(bytes[0], i);
    bare::Reader reader(bytes.span());
    auto back = reader.template read<U>();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, value);
    EXPECT_TRUE(reader.at_end());
  });
}

// Wire bytes as text: hexadecimal bytes and 'quoted' ASCII, separated by blanks.
inline Bytes wire(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      out.append(text.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// `value` encodes as `expected` (written as for `wire`) and decodes back from it.
template <class T>
void expect_wire(const T& value, std::string_view expected) {
  SCOPED_TRACE(std::string(expected));
  const Bytes bytes = wire(expected);
  EXPECT_EQ(bare::encode(value), bytes);
  auto back = bare::decode<T>(bytes.span());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, value);
}

// The reader's message for the one-byte tag `tag`, or "" when it reads.
template <class T>
std::string tag_error(std::uint8_t tag) {
  const std::uint8_t bytes[] = {tag};
  auto result = bare::decode<T>(std::span(bytes));
  return result ? std::string() : result.error().text();
}

struct Limit {
  std::string_view type;
  std::uint8_t count;
  std::string (*error_at)(std::uint8_t);
};

inline void expect_limits(std::span<const Limit> limits) {
  for (const auto& [type, count, error_at] : limits)
    EXPECT_EQ(error_at(count), "invalid value: integer `" + std::to_string(count) +
                                   "`, expected variant index 0 <= i < " + std::to_string(count))
        << type;
}

}  // namespace velkor::catalogue_testing
