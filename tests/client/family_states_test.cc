// The states the bring-up makes for the families, found again by their type.
#include "client/family_states.h"

#include <gtest/gtest.h>

#include <string>

namespace velkor::client {
namespace {

struct Sessions {
  std::string name;
};
struct Jobs {
  int count = 0;
};

TEST(FamilyStates, EachStateIsFoundByItsTypeAndOnlyThere) {
  FamilyStates states;
  EXPECT_EQ(states.find<Sessions>(), nullptr) << "a VM state made by hand has none";
  Sessions& made = states.emplace<Sessions>(Sessions{"s"});
  states.emplace<Jobs>(Jobs{3});
  ASSERT_EQ(states.find<Sessions>(), &made);
  EXPECT_EQ(states.find<Sessions>()->name, "s");
  ASSERT_NE(states.find<Jobs>(), nullptr);
  EXPECT_EQ(states.find<Jobs>()->count, 3);
  const FamilyStates moved = std::move(states);
  EXPECT_EQ(moved.find<Sessions>(), &made) << "a state stays where it was made";
}

}  // namespace
}  // namespace velkor::client
