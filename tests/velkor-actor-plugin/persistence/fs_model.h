// A model of the filesystem kept in the actor's storage, held in a map: every operation, its error
// texts and the order of its checks, and the clock readings a call may show. The fs tests drive the
// implementation and this model with the same calls and compare what they give, call by call and
// row by row.
#pragma once

#include "velkor-actor-plugin/persistence/fs.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::plugin::persistence::fs_model {

namespace bj = boost::json;

inline constexpr std::int64_t kDirMode = 16877;
inline constexpr std::int64_t kFileMode = 33188;
inline constexpr std::int64_t kLinkMode = 41471;
inline constexpr std::int64_t kTruncateLimit = std::int64_t{64} << 20;
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::string show(const bj::value& v);

// ---------------------------------------------------------------------------------------------------
// Times. The model cannot know a clock reading, only that it was taken while the call ran (between
// two readings around it), or the value a call gave. The first value seen for a reading pins it: every
// later sight of the same reading, in any row or stat, must show the same value.

class Times {
 public:
  using Id = std::size_t;
  Id now(std::int64_t lo, std::int64_t hi) { return add({lo, hi, std::nullopt}); }
  Id given(std::int64_t value) { return add({value, value, value}); }
  // Empty when `value` can be reading `id`; otherwise why it cannot.
  std::string check(Id id, std::int64_t value) {
    Stamp& s = stamps_[id];
    if (s.seen) return *s.seen == value ? "" : fmt::format("{}, but the same reading showed {} before", value, *s.seen);
    if (value < s.lo || value > s.hi) return fmt::format("{}, outside the call's [{}, {}]", value, s.lo, s.hi);
    s.seen = value;
    return "";
  }

 private:
  struct Stamp {
    std::int64_t lo, hi;
    std::optional<std::int64_t> seen;
  };
  Id add(Stamp s) {
    stamps_.push_back(s);
    return stamps_.size() - 1;
  }
  std::vector<Stamp> stamps_;
};

// ---------------------------------------------------------------------------------------------------
// The model.

struct Entry {
  bool dir = false;
  std::optional<std::string> content;
  std::int64_t mode = 0, uid = 0, gid = 0, size = 0, nlink = 1;
  std::optional<std::string> target;
  Times::Id atime = 0, mtime = 0, ctime = 0, birth = 0;
};

// A successful call: its value, none, or the stat object of the entry at `stat_of`.
struct Outcome {
  std::optional<bj::value> value;
  std::optional<std::string> stat_of;
};

// The parent of a normalised path; none for "/".
std::optional<std::string> parent_of(const std::string& path);
std::vector<std::string> split(const std::string& s, char sep);

class Model {
 public:
  explicit Model(Times& times);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Serves one call by the rules; `lo` and `hi` are clock readings taken before and after the
  // implementation served the same call.
  Result<Outcome> call(std::string_view op, const bj::value& a, std::int64_t lo, std::int64_t hi);

  const std::map<std::string, Entry>& entries() const;
  const Entry* find(const std::string& norm) const;

 private:
  class Rules;
  std::unique_ptr<Rules> rules_;
};

// ---------------------------------------------------------------------------------------------------
// Comparing.

// Kinds, values and members in their order; an integer may be held signed or unsigned.
bool same(const bj::value& a, const bj::value& b);

// Empty when the implementation's outcome is the model's.
std::string mismatch(const FsOutcome& got, const Result<Outcome>& want, const Model& model, Times& times);

// Every row of the table as text: the path and the symlink target in hex (NULL as "-"), the content
// quoted (a BLOB would show as X'..'), the rest as numbers, in path order.
inline constexpr const char* kDumpRows =
    "SELECT hex(path) || '|' || is_directory || '|' || quote(content) || '|' || mode || '|' || uid || '|' || gid "
    "|| '|' || size || '|' || atime_ms || '|' || mtime_ms || '|' || ctime_ms || '|' || birthtime_ms || '|' || "
    "CASE WHEN symlink_target IS NULL THEN '-' ELSE hex(symlink_target) END || '|' || nlink "
    "FROM velkor_fs_entries ORDER BY path";

// Empty when the table holds exactly the model's entries.
std::string table_mismatch(const std::vector<std::string>& rows, const Model& model, Times& times);

// The last few calls, for the report of a failure.
class History {
 public:
  void add(std::size_t step, std::string_view op, const bj::value& args, const std::string& result) {
    lines_.push_back(fmt::format("  {}: {} {} -> {}", step, bj::serialize(bj::string(op)), show(args), result));
    if (lines_.size() > 12) lines_.pop_front();
  }
  std::string text() const { return fmt::format("{}", fmt::join(lines_, "\n")); }

 private:
  std::deque<std::string> lines_;
};

std::string outcome_text(const FsOutcome& got);

}  // namespace velkor::plugin::persistence::fs_model
