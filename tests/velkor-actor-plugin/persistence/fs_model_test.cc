// The filesystem kept in the actor's storage, checked from outside against a model of its rules
// (fs_model.h) over long seeded sequences of calls on a few path names, so that collisions, nesting
// and moves of whole trees come up often; a failure names the seed, the step and the call.
#include "fs_model.h"
#include "persistence/storage_fixture.h"
#include "support/base64.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::plugin::persistence {
namespace {

using namespace fs_model;
using namespace std::string_literals;

// ---------------------------------------------------------------------------------------------------
// Random calls over a few names, so that paths collide, nest and move into each other often. "a_" and
// "%" are patterns to SQL's LIKE and "A" its case-blind match of "a"; one name ends in a backslash,
// the escape character LIKE patterns are often written with, and one holds a NUL byte.

class Calls {
 public:
  // Many paths are made from `existing` (the model's entries), so that calls meet entries often: a
  // call that creates gets a new name in an existing directory, any other call an existing entry
  // (of the kind it works on, for some).
  Calls(unsigned seed, const std::map<std::string, Entry>& existing) : rng_(seed), existing_(existing) {}

  std::pair<std::string, bj::value> next() {
    struct Weighted {
      const char* op;
      int weight;
    };
    static constexpr Weighted ops[] = {
        {"writeFile", 14},
        {"mkdir", 6},
        {"createDir", 2},
        {"createFileExclusive", 4},
        {"rename", 11},
        {"removeFile", 6},
        {"removeDir", 5},
        {"symlink", 4},
        {"link", 5},
        {"readFile", 5},
        {"stat", 4},
        {"lstat", 1},
        {"exists", 2},
        {"readDir", 4},
        {"readDirWithTypes", 2},
        {"readLink", 3},
        {"chmod", 2},
        {"chown", 2},
        {"utimes", 2},
        {"truncate", 5},
        {"pread", 5},
        {"realpath", 1},
        {"", 1},
    };
    int total = 0;
    for (const auto& o : ops) total += o.weight;
    int at = pick(total);
    std::string op;
    for (const auto& o : ops) {
      if (at < o.weight) {
        op = o.op;
        break;
      }
      at -= o.weight;
    }
    if (op.empty()) {
      static const std::string unknown[] = {"unlink", "readfile", "", "Stat", "rmdir", "stat\0"s, "readDir "};
      return {one_of(unknown), args_for("stat")};
    }
    return {op, args_for(op)};
  }

  enum class Near { Any, NewName, Dir, Link };
  std::string path(Near near = Near::Any) {
    static const std::string names[] = {"a", "a", "a", "b", "b", "b", "A", "a_", "ab", "%", "b\\", "n\0"s};
    std::string p;
    std::vector<const std::string*> from;
    for (const auto& [path, e] : existing_)
      if (near == Near::Any || (e.dir && near != Near::Link) || (e.target && near == Near::Link)) from.push_back(&path);
    if (!from.empty() && chance(45)) {
      p = *from[pick(static_cast<int>(from.size()))];
      if (near == Near::NewName) p = (p == "/" ? "" : p) + "/" + one_of(names);
    } else {
      const int depth = chance(3) ? 0 : chance(35) ? 1 : chance(60) ? 2 : 3;
      for (int i = 0; i < depth; ++i) p += "/" + one_of(names);
      if (p.empty()) p = "/";
    }
    if (!chance(15)) return p;
    switch (pick(8)) {
      case 0: return chance(30) ? "" : p.substr(1);                        // empty, or relative
      case 1: return p.insert(p.rfind('/'), "/");                          // "//"
      case 2: return p.insert(p.rfind('/'), "/.");                         // "/./"
      case 3: return p.insert(p.rfind('/'), "/" + one_of(names) + "/..");  // "x/.."
      case 4: return "/.." + p;                                            // above the root
      case 5: return p + "/";                                              // trailing
      case 6: return p + "/.";
      default: return p + "/..";
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  template <class T, std::size_t N>
  const T& one_of(const T (&items)[N]) {
    return items[pick(N)];
  }

  std::string content() {
    static const std::string invalid[] = {
        "aGl=", "a", "@@@@", "aGk=!", "====", "YR==", "aG=k", "aGk", " aGk=", "aGk=\n", "a==="};
    if (chance(6)) return one_of(invalid);
    std::vector<std::uint8_t> bytes(pick(10));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
    return base64::encode(bytes);
  }
  bj::value integer_value(std::initializer_list<std::int64_t> values) {
    const std::int64_t v = *(values.begin() + pick(static_cast<int>(values.size())));
    if (chance(10) && v >= 0) return static_cast<std::uint64_t>(v);  // an unsigned number counts too
    return v;
  }
  // A value no integer reader takes.
  bj::value not_integer() {
    switch (pick(5)) {
      case 0: return 420.0;
      case 1: return std::uint64_t{1} << 63;
      case 2: return "5";
      case 3: return nullptr;
      default: return true;
    }
  }
  bj::value wrong_value() {
    switch (pick(6)) {
      case 0: return 7;
      case 1: return 1.5;
      case 2: return true;
      case 3: return nullptr;
      case 4: return bj::array{"/a"};
      default: return bj::object{{"path", "/a"}};
    }
  }

  bj::value args_for(const std::string& op) {
    bj::object a;
    const auto set_path = [&](const char* key, Near near = Near::Any) { a[key] = path(near); };
    const auto set_len = [&](std::initializer_list<std::int64_t> lens) {
      switch (pick(6)) {
        case 0: a["length"] = integer_value(lens); break;
        case 1:
          a["len"] = integer_value(lens);
          a["length"] = integer_value(lens);
          break;
        case 2:
          a["len"] = not_integer();
          a["length"] = integer_value(lens);
          break;
        default: a["len"] = integer_value(lens);
      }
    };
    const auto maybe_mode = [&](std::initializer_list<std::int64_t> modes) {
      if (chance(35))
        a["mode"] = integer_value(modes);
      else if (chance(5))
        a["mode"] = not_integer();
    };
    if (op == "writeFile" || op == "createFileExclusive") {
      set_path("path", Near::NewName);
      a["content"] = content();
      maybe_mode({420, 493, 0, -1, 33188, 4095});
    } else if (op == "mkdir" || op == "createDir") {
      set_path("path", Near::NewName);
      if (op == "mkdir") {
        if (chance(45))
          a["recursive"] = true;
        else if (chance(10))
          a["recursive"] = choose({false, 1, "true", nullptr});
      }
      maybe_mode({493, 448, 16877, 0});
    } else if (op == "rename" || op == "link") {
      set_path("oldPath");
      set_path("newPath", chance(50) ? Near::NewName : Near::Any);
    } else if (op == "symlink") {
      static const std::string targets[] = {"../x", "/a", "", "a/b", "x", "/", "%_", "\xc3\xa9"};
      a["target"] = one_of(targets);
      set_path("path", Near::NewName);
    } else if (op == "chmod") {
      set_path("path");
      a["mode"] = integer_value({420, 0, 511, -1, kMax, 16877});
    } else if (op == "chown") {
      set_path("path");
      a["uid"] = integer_value({0, 1000, -1, 65534, kMin});
      a["gid"] = integer_value({0, 100, -7, kMax});
    } else if (op == "utimes") {
      set_path("path");
      a["atimeMs"] = integer_value({0, -1, -1500, 1234567890123, kMax, kMin, 999});
      a["mtimeMs"] = integer_value({0, -999, 1001, kMin + 1, kMax, 42});
    } else if (op == "truncate") {
      set_path("path");
      set_len({0, 1, 2, 3, 5, 8, 13, 20, -1, kMin, kTruncateLimit + 1, kMax});
    } else if (op == "pread") {
      set_path("path");
      a["offset"] = integer_value({0, 0, 1, 2, 3, 7, 20, -1, kMax});
      set_len({0, 1, 2, 4, 9, 100, -1, kMax});
    } else {
      set_path("path", op == "readLink"                                 ? Near::Link
                       : op == "removeDir" || op.starts_with("readDir") ? Near::Dir
                                                                        : Near::Any);
    }
    // Arguments that break a reader: a key missing, a value of the wrong kind, no object at all.
    if (chance(5)) {
      switch (pick(3)) {
        case 0:
          if (!a.empty()) a.erase(std::next(a.begin(), pick(static_cast<int>(a.size()))));
          break;
        case 1:
          if (!a.empty()) std::next(a.begin(), pick(static_cast<int>(a.size())))->value() = wrong_value();
          break;
        default: return choose({bj::array{"/a"}, "/a", nullptr, 7});
      }
    }
    return a;
  }
  bj::value choose(std::initializer_list<bj::value> items) {
    return *(items.begin() + pick(static_cast<int>(items.size())));
  }

  std::mt19937_64 rng_;
  const std::map<std::string, Entry>& existing_;
};

// ---------------------------------------------------------------------------------------------------
// Against the model.

class FsModel : public Storage, public ::testing::WithParamInterface<unsigned> {};

// Every call's outcome is the model's, and so is every row of the table, read every 50 calls. Some
// renames meet a failing statement: a rename is all or nothing, so one that fails that way must leave
// every row as it was.
TEST_P(FsModel, AgreesOnEveryCallAndEveryRow) {
  const unsigned seed = GetParam();
  constexpr std::size_t kSteps = 2500;
  Times times;
  Model model(times);
  Calls calls(seed, model.entries());
  std::mt19937 faults(seed);
  History history;
  EXPECT_TRUE(column("SELECT path FROM velkor_fs_entries").empty());
  std::size_t failed_renames = 0;
  for (std::size_t step = 1; step <= kSteps; ++step) {
    const auto [op, args] = calls.next();
    const bool armed = op == "rename" && step > 1 && faults() % 4 == 0;
    if (armed) host().fail_statement_in(1 + static_cast<int>(faults() % 8));
    const std::int64_t lo = now_ms();
    const FsOutcome got = run(handle_fs_call(ctx(), op, args));
    const std::int64_t hi = now_ms();
    if (armed) host().fail_statement_in(0);
    history.add(step, op, args, outcome_text(got));
    if (armed && !got && got.error().text() == "injected failure") {
      ++failed_renames;
      if (auto why = table_mismatch(column(kDumpRows), model, times); !why.empty()) {
        ADD_FAILURE() << fmt::format("seed {} step {}: a failed rename changed the table: {}\nlast calls:\n{}", seed,
                                     step, why, history.text());
        return;
      }
      continue;
    }
    const auto want = model.call(op, args, lo, hi);
    if (auto why = mismatch(got, want, model, times); !why.empty()) {
      ADD_FAILURE() << fmt::format("seed {} step {}: {}\nlast calls:\n{}", seed, step, why, history.text());
      return;
    }
    if (step % 50 == 0 || step == kSteps) {
      if (auto why = table_mismatch(column(kDumpRows), model, times); !why.empty()) {
        ADD_FAILURE() << fmt::format("seed {} after step {}: table: {}\nlast calls:\n{}", seed, step, why,
                                     history.text());
        return;
      }
    }
  }
  // The sequences reach deep trees and move them, and renames fail part way.
  EXPECT_GT(model.entries().size(), 8u) << "seed " << seed;
  EXPECT_GT(failed_renames, 10u) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Seeds, FsModel, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace velkor::plugin::persistence
