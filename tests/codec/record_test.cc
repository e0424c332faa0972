#include "codec/record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velkor::codec::test {

struct Inner {
  int depth = 0;
};
VELKOR_RECORD(Inner, (depth))

struct Sample {
  std::string agent_type;
  std::optional<int> exit_code;
  int skip_os_instructions = 0;
  Inner inner;
};
VELKOR_RECORD(Sample, (agent_type, exit_code, skip_os_instructions, inner), camel_case, key("agent_type", "agent_type"),
              omit_absent("exit_code"), defaulted("skip_os_instructions"), flatten("inner"))

enum class Status { Running, Exited };
VELKOR_ENUM(Status, lower_case, Running, Exited)

enum class Mode { ReadOnly, Ephemeral };
VELKOR_ENUM(Mode, kebab_case, ReadOnly, Ephemeral)

struct Action {
  std::variant<Inner, Sample> value;
};
VELKOR_UNION(Action, internally_tagged("type"), "inner", "sample")

TEST(Record, FieldsCarryTheirKeysAndAttributesInDeclarationOrder) {
  std::vector<std::string> seen;
  for_each_field<Sample>([&](auto f) {
    using F = decltype(f);
    seen.push_back(std::to_string(F::index) + ":" + std::string(F::key) + (F::omit_absent ? " omit" : "") +
                   (F::defaulted ? " default" : "") + (F::flatten ? " flatten" : ""));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0:agent_type", "1:exitCode omit", "2:skipOsInstructions default", "3:inner flatten"}));
  EXPECT_EQ(record_name<Sample>, "Sample");
  EXPECT_EQ(field_count<Sample>, 4u);
}

TEST(Record, EnumAndUnionNamesFollowTheirDeclaration) {
  EXPECT_EQ(enum_name(Status::Exited), "exited");
  EXPECT_EQ(enum_name(Mode::ReadOnly), "read-only");
  EXPECT_EQ(enum_name(static_cast<Status>(7)), "");
  EXPECT_EQ(union_spec<Action>.tagging.tag, "type");
  EXPECT_EQ(variant_name<Action>(1), "sample");
  static_assert(Record<Sample> && !Record<int> && Enum<Status> && Union<Action> && !Union<Sample>);
}

}  // namespace velkor::codec::test
