/*
 * Draws 1000 random ids and requires each to match the lowercase version 4 pattern in full; a set
 * drops duplicates, so its final size shows none repeated.
 */
#include "support/uuid.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace velkor {
namespace {

TEST(RandomUuidV4, IsLowercaseHyphenatedVersion4WithTheRfcVariantAndDoesNotRepeat) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = random_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace velkor
