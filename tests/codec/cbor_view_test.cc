/*
 * Checks that a `View`, which shows encoded bytes in place, agrees with what `read` makes of the
 * same input. `rebuilt` walks a view recursively into a `Value`, so a single comparison covers
 * kinds, numbers, strings and iteration. Further tests compare the errors of the two, look at
 * where string data points, and step the iterators in two ways. A view points into its input, so
 * the buffer must outlive it.
 */
#include "testing/hex.h"
#include "codec/cbor_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "codec/cbor_reader.h"
#include "codec/cbor_value.h"

namespace velkor::cbor::test {
namespace {

using velkor::testing::hex;

Bytes repeated(std::string_view piece, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.append(hex(piece).span());
  return out;
}

// The generic value of what a view shows, built through the view alone. A bignum tag is shown as
// sent, so its byte string is brought to the reader's shortest form here.
Value rebuilt(View v) {
  switch (v.kind()) {
    case View::Kind::Null: return Null{};
    case View::Kind::Bool: return v.boolean();
    case View::Kind::Integer: return v.integer();
    case View::Kind::Float: return v.number();
    case View::Kind::Bytes: {
      Bytes out;
      v.for_each_chunk([&](std::span<const std::uint8_t> piece) { out.append(piece); });
      EXPECT_EQ(out.size(), v.string_size());
      return out;
    }
    case View::Kind::Text: {
      std::string scratch;
      // `string` is called twice on one scratch buffer, so the second call must give the same text
      // although the buffer may already be filled.
      EXPECT_EQ(v.string(scratch).size(), v.string_size());
      return std::string(v.string(scratch));
    }
    case View::Kind::Tag: {
      Value content = rebuilt(v.tag_content());
      const Bytes* digits = content.get<Bytes>();
      // `digits` is null when the content is not a byte string, and such a tag is left alone.
      // Beyond 16 bytes the reader keeps leading zeros, so they must stay here too.
      if ((v.tag_number() == 2 || v.tag_number() == 3) && digits != nullptr && digits->size() <= 16) {
        const auto span = digits->span();
        // With nothing but zeros `first` is the end, and the digits become an empty string.
        const auto first = std::find_if(span.begin(), span.end(), [](std::uint8_t b) { return b != 0; });
        // `digits` and `span` point into the old content and must not be used after this
        // assignment.
        content = Bytes(span.subspan(static_cast<std::size_t>(first - span.begin())));
      }
      return Value::tag(v.tag_number(), std::move(content));
    }
    case View::Kind::Array: {
      Array items;
      for (const View item : v.elements()) items.push_back(rebuilt(item));
      EXPECT_EQ(items.size(), v.count());
      return items;
    }
    case View::Kind::Map: {
      Map entries;
      for (const auto [key, value] : v.entries()) entries.push_back({rebuilt(key), rebuilt(value)});
      EXPECT_EQ(entries.size(), v.count());
      return entries;
    }
  }
  // Reached only if `kind()` gives none of the values above, as each case returns.
  return {};
}

TEST(CborView, ShowsEveryItemAsTheReaderReadsIt) {
  // 128 open-ended arrays, 127 of one element and an empty one make 256 levels, the deepest the
  // reader accepts. Only the open-ended ones need a closing ff.
  const Bytes deep_arrays = [] {
    Bytes b = repeated("9f", 128);
    b.append(repeated("81", 127).span());
    b.append(hex("80").span());
    b.append(repeated("ff", 128).span());
    return b;
  }();
  // 85 open-ended maps, 85 tags and 85 maps of one entry make 255 levels around a chunked text.
  // The 00 after a map head is its key, so the nesting goes on in the value.
  const Bytes deep_maps_and_tags = [] {
    Bytes b = repeated("bf 00", 85);
    b.append(repeated("c1", 85).span());
    b.append(repeated("a1 00", 85).span());
    b.append(hex("7f 6161 ff").span());
    b.append(repeated("ff", 85).span());
    return b;
  }();
  const Bytes cases[] = {
      hex("1b0000000000000005"),  // heads need not be the shortest
      hex("39ffff"),
      hex("3bffffffffffffffff"),
      hex("f7"),
      hex("f93c00"),
      hex("fa47c35000"),
      hex("fb3ff199999999999a"),
      hex("5f42010243030405ff"),
      hex("5fff"),
      hex("7f616161626163ff"),
      hex("7f6162ff"),
      hex("c25f41014102ff"),
      hex("c35f48ffffffffffffffffff"),
      hex("c249010000000000000000"),
      hex("c25f50000000000000000000000000000000004105ff"),
      hex("c3c2410a"),
      hex("d82a9f01ff"),
      hex("9f019f02ff820304ff"),
      hex("bf 7f6161ff 01 6162 a1 6163 f6 ff"),
      hex("a2 a1 01 02 03 9f ff 80"),  // containers as keys
      hex("b90002 6161 5f4100ff 6162 f4"),
      hex("9b0000000000000002 7f6178ff 1903e8"),
      deep_arrays,
      deep_maps_and_tags,
  };
  for (const Bytes& input : cases) {
    const auto read_back = read(input.span());
    ASSERT_TRUE(read_back) << read_back.error().text() << " at item " << (&input - cases);
    const auto view = View::first(input.span());
    ASSERT_TRUE(view);
    EXPECT_EQ(rebuilt(*view), read_back->value);
    EXPECT_EQ(view->size(), read_back->size);
    // The view starts at the caller's own first byte, which a copy would not.
    EXPECT_EQ(view->encoded().data(), input.data());
  }
}

TEST(CborView, RefusesWhatTheReaderRefuses) {
  const char* cases[] = {"", "8201", "8201ff", "62c328", "f0", "c35080000000000000000000000000000000"};
  for (const char* input : cases) {
    const Bytes bytes = hex(input);
    const auto view = View::first(bytes.span());
    ASSERT_FALSE(view) << input;
    EXPECT_EQ(view.error(), read(bytes.span()).error()) << input;
  }
  EXPECT_EQ(View::first(repeated("81", 257).span()).error(), ReadError::recursion_limit_exceeded());
}

TEST(CborView, StringsAreViewedInPlaceUnlessTheyCameInChunks) {
  // Named variables and not temporaries, because the views below read from these buffers later.
  const Bytes whole = hex("6461626364");
  const Bytes chunked = hex("7f 6161 60 6362 6364 ff");
  std::string scratch;
  const View w = *View::first(whole.span());
  EXPECT_EQ(w.string(scratch), "abcd");
  // The text starts one byte in, after the head 64, and the scratch buffer stays untouched.
  EXPECT_EQ(w.string(scratch).data(), reinterpret_cast<const char*>(whole.data()) + 1);
  EXPECT_TRUE(scratch.empty());
  const View c = *View::first(chunked.span());
  EXPECT_EQ(c.string(scratch), "abcd");
  EXPECT_EQ(scratch, "abcd");
  EXPECT_EQ(c.string_size(), 4u);

  // A shorter text, a longer one and one that differs in the last byte: for the chunks "a", "" and
  // "bcd" a comparison must carry its position across pieces and check the total length.
  const std::pair<std::string_view, bool> comparisons[] = {
      {"abcd", true}, {"abc", false}, {"abcde", false}, {"abce", false}, {"", false}};
  for (const auto& [text, same] : comparisons) {
    EXPECT_EQ(w.string_equals(text), same) << text;
    EXPECT_EQ(c.string_equals(text), same) << text;
  }
  EXPECT_TRUE(View::first(hex("7fff").span())->string_equals(""));
}

TEST(CborView, AdvancingPastAKnownEndStepsAsIncrementingDoes) {
  // The same items with a declared count and with a closing break. The array 8102 takes two bytes,
  // so stepping a single byte would land inside it.
  const Bytes inputs[] = {hex("83 01 8102 6161"), hex("9f 01 8102 6161 ff"), hex("a2 01 8102 6161 f6"),
                          hex("bf 01 8102 6161 f6 ff")};
  for (const Bytes& input : inputs) {
    const View v = *View::first(input.span());
    std::vector<const std::uint8_t*> stepped;
    std::vector<const std::uint8_t*> advanced;
    if (v.kind() == View::Kind::Array) {
      for (const View item : v.elements()) stepped.push_back(item.data());
      const View::Elements items = v.elements();
      for (auto item = items.begin(); item != items.end(); item.advance_past((*item).data() + (*item).size()))
        advanced.push_back((*item).data());
    } else {
      for (const auto [key, value] : v.entries()) stepped.push_back(key.data());
      const View::Entries entries = v.entries();
      // An entry ends where its value ends, so that is the point to pass on; the end of the key
      // would be the start of the value.
      for (auto entry = entries.begin(); entry != entries.end();
           entry.advance_past((*entry).value.data() + (*entry).value.size()))
        advanced.push_back((*entry).key.data());
    }
    EXPECT_EQ(stepped.size(), v.count());
    EXPECT_EQ(advanced, stepped);
  }
}

}  // namespace
}  // namespace velkor::cbor::test
