// listMounts and listSoftware through the built library and the devkit sidecar, which installs no
// packages and so reports no commands for any package.

#include "codec/cbor_value.h"
#include "testing/actor_harness.h"
#include "testing/argument_bytes.h"
#include "testing/built_plugin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velkor::testing {
namespace {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;
namespace fs = std::filesystem;

TEST(SoftwareActions, ConfiguredPackagesAndMountsAreListedFromTheBuiltLibrary) {
  // The process id in the name keeps test processes running at the same time apart; the removal
  // that follows clears what an earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("software-actions-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "demo");
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before the plug-in reads it.
  std::ofstream(dir / "demo" / "velkor-package.json") << R"({"name": "demo", "agent": {"acp": "x"}})";
  std::ofstream(dir / "demo" / "package.json") << R"({"version": "1.0.0"})";
  // The second package path does not exist, and the expected list holds only demo: a missing
  // package is left out without failing the action. The mount's config gives b before a and no
  // readOnly, while the expected reply has a first and readOnly false.
  const std::string config = R"({"packages": [{"packagePath": ")" + (dir / "demo").string() + R"("},
                                              {"packagePath": ")" + (dir / "missing").string() + R"("}],
                                 "mounts": [{"path": "/data",
                                             "plugin": {"id": "memory", "config": {"b": 2, "a": 1}}}]})";

  Plugin plugin(built_plugin());
  Actor actor(built_plugin(), plugin.factory(config, DEV_SIDECAR_PATH));
  const auto mounts = actor.action("listMounts");
  // The reply may be absent altogether, so the message checks for that before reading its error.
  ASSERT_TRUE(mounts && mounts->ok) << (mounts ? mounts->error : "no reply");
  EXPECT_EQ(read_item(mounts->payload),
            Value(Array{Map{
                {"path", "/data"}, {"kind", "memory"}, {"config", Map{{"a", 1}, {"b", 2}}}, {"readOnly", false}}}));
  const auto software = actor.action("listSoftware");
  ASSERT_TRUE(software && software->ok) << (software ? software->error : "no reply");
  EXPECT_EQ(read_item(software->payload),
            Value(Array{Map{{"package", "demo"}, {"kind", "agent"}, {"version", "1.0.0"}, {"commands", Array{}}}}));

  // The balance is read only after the actor has ended.
  EXPECT_TRUE(actor.end());
  EXPECT_EQ(actor.host().imbalance(), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velkor::testing
