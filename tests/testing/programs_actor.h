// An actor of the built library behind a sidecar process that runs guest programs: the scriptable
// sidecar with scripted programs (testing/scripted_programs.h), or another, and the readers its tests
// use for replies.
#pragma once

#include "codec/cbor_value.h"
#include "support/base64.h"
#include "testing/actor_harness.h"
#include "testing/argument_bytes.h"
#include "testing/built_plugin.h"
#include "testing/program_wrapper.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velkor::cbor {
// Values in test failures as their description.
inline void PrintTo(const Value& v, std::ostream* os) { *os << describe(v); }
}  // namespace velkor::cbor

namespace velkor::testing {

using cbor::Array;
using cbor::Map;
using cbor::Null;
using cbor::Value;

// Reading replies: a map's field, an array, a text, an integer (the test fails on another shape).
inline const Value& field(const Value& v, std::string_view key) {
  static const Value missing;
  const auto* map = v.get<Map>();
  if (map != nullptr)
    for (const auto& e : *map)
      if (const auto* k = e.key.get<std::string>(); k != nullptr && *k == key) return e.value;
  ADD_FAILURE() << "no field " << key;
  return missing;
}
inline const Array& array(const Value& v) {
  static const Array none;
  const auto* a = v.get<Array>();
  if (a == nullptr) ADD_FAILURE() << "not an array";
  return a ? *a : none;
}
inline std::string text(const Value& v) {
  const auto* t = v.get<std::string>();
  if (t == nullptr) ADD_FAILURE() << "not a text";
  return t ? *t : std::string();
}
inline std::int64_t integer(const Value& v) {
  const auto* i = v.get<cbor::Integer>();
  if (i == nullptr) ADD_FAILURE() << "not an integer";
  return i ? static_cast<std::int64_t>(i->value()) : -1;
}

inline std::string hex(const Bytes& b) { return hex_of(b); }

class ProgramsActorTest : public ::testing::Test {
 protected:
#ifdef SCRIPTED_SIDECAR_PATH
  // The sidecar runs the programs of `lines` ("NAME: STEPS").
  void start(const std::vector<std::string>& lines) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const char* tmp = std::getenv("TMPDIR");
    programs_path_ = std::string(tmp ? tmp : "/tmp") + "/velkor-programs-" + name + "-" + std::to_string(::getpid());
    {
      std::ofstream file(programs_path_);
      for (const auto& l : lines) file << l << "\n";
    }
    start_with_sidecar(program_wrapper("programs-" + name, fmt::format("exec {} --programs {}", SCRIPTED_SIDECAR_PATH, programs_path_)));
  }
#endif
  // The actor's VMs come from the sidecar program `sidecar`.
  void start_with_sidecar(const std::string& sidecar) {
    plugin_ = std::make_unique<Plugin>(built_plugin());
    actor_ = std::make_unique<Actor>(built_plugin(), plugin_->factory("{}", sidecar));
  }
  void TearDown() override {
    if (actor_) {
      actor_->end();
      EXPECT_EQ(actor_->host().imbalance(), "");
    }
    actor_.reset();
    plugin_.reset();
    std::remove(programs_path_.c_str());
  }

  // Sends a call without waiting for its reply; its reply id.
  std::uint64_t send(std::string_view name, const Value& args) {
    return actor_->send(KESTRIX_EVENT_ACTION, abi::encode_action_payload(name, enc(args).span()));
  }
  std::optional<devkit::Reply> reply_of(std::uint64_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return actor_->reply(id, limit);
  }
  devkit::Reply call(std::string_view name, const Value& args) {
    auto r = reply_of(send(name, args));
    EXPECT_TRUE(r) << name;
    return r.value_or(devkit::Reply{});
  }
  Value ok(std::string_view name, const Value& args) {
    const devkit::Reply r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.ok ? read_item(r.payload) : Value(Null{});
  }
  std::string error(std::string_view name, const Value& args) {
    const devkit::Reply r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }
  // The bytes of every `name` broadcast of `actor` whose `key` is `id`, joined in the order they came.
  static std::string streamed_on(Actor& actor, std::string_view name, std::string_view key, const Value& id) {
    std::string out;
    for (const auto& b : actor.host().broadcasts()) {
      if (b.name != name) continue;
      const Value v = read_item(b.payload);
      const auto& event = array(v).at(0);
      if (field(event, key) != id) continue;
      const auto& data = array(field(event, "data"));
      out += base64::decode(text(data.at(1))).value().view();
    }
    return out;
  }
  // Waits until those bytes hold `needle`.
  static bool heard_on(Actor& actor, std::string_view name, std::string_view key, const Value& id, std::string_view needle) {
    return actor.host().wait_until([&](const devkit::HostContext&) {
      return streamed_on(actor, name, key, id).find(needle) != std::string::npos;
    });
  }
  std::string streamed(std::string_view name, std::string_view key, const Value& id) {
    return streamed_on(*actor_, name, key, id);
  }
  bool heard(std::string_view name, std::string_view key, const Value& id, std::string_view needle) {
    return heard_on(*actor_, name, key, id, needle);
  }
  // Waits until the timeline holds `line`.
  bool saw(const std::string& line) {
    return actor_->host().wait_until([&](const devkit::HostContext&) {
      const auto t = actor_->timeline();
      return std::find(t.begin(), t.end(), line) != t.end();
    });
  }
  std::size_t index_of(const std::string& line) {
    const auto t = actor_->timeline();
    return static_cast<std::size_t>(std::find(t.begin(), t.end(), line) - t.begin());
  }

  std::string programs_path_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<Actor> actor_;
};

}  // namespace velkor::testing
