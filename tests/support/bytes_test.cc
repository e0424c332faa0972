#include "support/bytes.h"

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
  std::free(p);
}

TEST(Bytes, GrowsAndCopiesAsAValue) {
  Bytes b;
  for (int i = 0; i < 1000; ++i) b.push_back(static_cast<std::uint8_t>(i));
  std::memset(b.extend(24), 7, 24);
  ASSERT_EQ(b.size(), 1024u);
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

}  // namespace
}  // namespace velkor
