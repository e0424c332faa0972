/*
 * Checks who owns a byte allocation as it passes between Bytes, a raw pointer with size and
 * capacity, and SharedBytes slices. Sharing is shown by comparing data pointers, because equal
 * contents would not tell a shared buffer from a copy. What share_or_copy returns depends on the
 * Lending scopes alive at the call, so the blocks and the order of declarations in them are part
 * of the test.
 */
#include "support/bytes.h"
#include "support/shared_bytes.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(Bytes, HandsItsAllocationOverAndAdoptsItBackWithoutCopying) {
  Bytes b("hello world");
  const std::uint8_t* before = b.data();
  Bytes::Raw raw = b.release();
  EXPECT_EQ(raw.data, before);
  EXPECT_EQ(raw.size, 11u);
  EXPECT_GE(raw.capacity, 11u);
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.data(), nullptr);

  Bytes back = Bytes::adopt(raw.data, raw.size, raw.capacity);
  EXPECT_EQ(back.data(), before);
  EXPECT_EQ(back.view(), "hello world");
}

TEST(Bytes, AdoptingNothingGivesAnEmptyBuffer) {
  EXPECT_TRUE(Bytes::adopt(nullptr, 5, 5).empty());
  auto* p = static_cast<std::uint8_t*>(std::malloc(4));
  Bytes zero_cap = Bytes::adopt(p, 3, 0);  // capacity 0: not ours to free
  EXPECT_TRUE(zero_cap.empty());
  // adopt took nothing, so p is still the test's to free; had it kept the pointer, this would be a
  // double free.
  std::free(p);
}

TEST(Bytes, GrowsAndCopiesAsAValue) {
  Bytes b;
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<std::uint8_t>(i));
  std::memset(b.extend(24), 7, 24);
  ASSERT_EQ(b.size(), 1024u);
  // The cast keeps the low eight bits: 999 becomes 231.
  EXPECT_EQ(b[999], static_cast<std::uint8_t>(999));
  EXPECT_EQ(b[1023], 7);
  Bytes c = b;
  EXPECT_EQ(c, b);
  EXPECT_NE(c.data(), b.data());
  c.resize(1030);
  EXPECT_EQ(c[1029], 0);
  Bytes d = std::move(c);
  EXPECT_EQ(d.size(), 1030u);
  EXPECT_EQ(c.size(), 0u);
}

TEST(SharedBytes, SharesOnlyWhatLiesInsideTheLentBuffer) {
  SharedBytes args(Bytes(std::string_view("0123456789")));
  const auto inside = args.span().subspan(2, 5);
  const Bytes elsewhere(std::string_view("23456"));

  // Without a scope everything is copied.
  EXPECT_NE(SharedBytes::share_or_copy(inside).span().data(), inside.data());
  SharedBytes kept;
  {
    const SharedBytes::Lending lent(args);
    kept = SharedBytes::share_or_copy(inside);
    EXPECT_EQ(kept.span().data(), inside.data());
    EXPECT_NE(SharedBytes::share_or_copy(elsewhere.span()).span().data(), elsewhere.data());
    // A span that straddles the start of a lent slice is outside it.
    const SharedBytes tail = args.from(5);
    const SharedBytes::Lending slice(tail);
    // Bytes 3 to 6, while the lent slice starts at 5: a partial overlap has to be copied.
    const auto straddling = args.span().subspan(3, 4);
    EXPECT_NE(SharedBytes::share_or_copy(straddling).span().data(), straddling.data());
    EXPECT_EQ(SharedBytes::share_or_copy(args.span().subspan(6, 4)).span().data(), args.span().data() + 6);
  }
  {
    const SharedBytes::Lending outer(args);
    {
      const SharedBytes other(Bytes(std::string_view("xyz")));
      const SharedBytes::Lending inner(other);
      // Only the innermost scope counts: args is still lent by outer, yet inside is copied.
      EXPECT_NE(SharedBytes::share_or_copy(inside).span().data(), inside.data());
    }
    EXPECT_EQ(SharedBytes::share_or_copy(inside).span().data(), inside.data());
  }
  EXPECT_NE(SharedBytes::share_or_copy(inside).span().data(), inside.data());
  // The slice keeps the buffer alive after every other owner is gone.
  args = SharedBytes();
  EXPECT_EQ(kept.view(), "23456");
  // kept holds five bytes, so an offset of 3 leaves two, and an offset of 9 is past the end and
  // gives an empty slice.
  EXPECT_EQ(kept.from(3).view(), "56");
  EXPECT_TRUE(kept.from(9).empty());
}

}  // namespace
}  // namespace velkor
