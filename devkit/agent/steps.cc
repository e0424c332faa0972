/*
 * Turns a script into a list of checked steps, or into a message about the first step that is
 * wrong. parse_steps cuts the script while its escapes are still unread, then trims each piece,
 * parts the name from the argument and only then decodes. That order lets an escaped ';' or blank
 * survive the cutting. The pieces on the way are views into the script, while the finished steps
 * hold their own strings and JSON.
 */
#include "devkit/agent/steps.h"

#include <boost/json/parse.hpp>

#include <charconv>
#include <optional>
#include <utility>

namespace velkor::devkit::agent {

namespace {

constexpr std::uint64_t kMaxChunks = 1'000'000;
constexpr std::uint64_t kMaxChunkBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxSleepMs = 600'000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Splits at every ';' that is not escaped; the escapes stay, for `unescape`.
std::vector<std::string_view> split(std::string_view text) {
  // Pieces are views into `text` and may be empty: "a;;b" gives "a", "" and "b".
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Steps over the escaped character whatever it is, so in "a\\;b" the first backslash uses up
    // the second and the ';' still splits.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == ';') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(std::min(start, text.size())));
  return out;
}

template <class T>
std::optional<T> number(std::string_view word, int base = 10) {
  // The whole word must be one number that fits T. from_chars stops early on "12a" without an
  // error, so `end` is checked too; for an unsigned T it takes no sign.
  T value{};
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (word.empty() || error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the end has nothing to escape.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\':
      case ';': out += text[i]; break;
      case 'x': {
        // Needs exactly two digits, since number() would also accept one: "\x41" gives 'A', "\x4"
        // fails.
        const std::string_view digits = text.substr(i + 1, 2);
        const auto byte = digits.size() == 2 ? number<std::uint8_t>(digits, 16) : std::nullopt;
        if (!byte) return std::nullopt;
        out += static_cast<char>(*byte);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

// The two numbers of "N SIZE", or of "N" alone (`second` false).
std::optional<std::pair<std::uint64_t, std::uint64_t>> numbers(std::string_view arg, bool second) {
  const std::size_t gap = arg.find_first_of(" \t");
  const std::string_view first = arg.substr(0, gap);
  const std::string_view rest = gap == std::string_view::npos ? std::string_view() : trim(arg.substr(gap));
  const auto a = number<std::uint64_t>(first);
  // Refuses both mismatches: a second number wanted but absent, or present but not wanted. A third
  // word stays in `rest` and fails in number().
  if (!a || second == rest.empty()) return std::nullopt;
  if (!second) return std::pair(*a, std::uint64_t{0});
  const auto b = number<std::uint64_t>(rest);
  if (!b) return std::nullopt;
  return std::pair(*a, *b);
}

}  // namespace

std::expected<std::vector<Step>, std::string> parse_steps(std::string_view script) {
  std::vector<Step> steps;
  for (const std::string_view raw : split(script)) {
    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    // Only a blank or a tab ends the name; a line break right after it becomes part of the name,
    // which then matches no step.
    const std::size_t gap = piece.find_first_of(" \t");
    const std::string_view name = piece.substr(0, gap);
    const std::string_view arg = gap == std::string_view::npos ? std::string_view() : trim(piece.substr(gap));
    auto wrong = [&](std::string_view why) {
      return std::unexpected("step '" + std::string(piece) + "': " + std::string(why));
    };
    Step step;
    // The argument was trimmed while still escaped, so `say \x20hi` keeps its leading blank. A bad
    // escape is reported before an unknown name.
    const std::optional<std::string> text = unescape(arg);
    if (!text) return wrong("bad escape");
    if (name == "say" || name == "stderr" || name == "raw" || name == "answer" || name == "mode") {
      step.op = name == "say" ? Step::Op::Say
                : name == "stderr" ? Step::Op::Stderr
                : name == "raw" ? Step::Op::Raw
                : name == "answer" ? Step::Op::Answer
                                   : Step::Op::Mode;
      if (step.op == Step::Op::Mode && text->empty()) return wrong("expected a mode id");
      step.text = *text;
    } else if (name == "note" || name == "options") {
      step.op = name == "note" ? Step::Op::Note : Step::Op::Options;
      boost::system::error_code ec;
      // The script's escapes are gone by now, so a JSON escape needs its backslash doubled: \\n
      // reaches the parser as \n, while a single \n arrives as a raw line break, which JSON
      // strings forbid.
      step.json = boost::json::parse(*text, ec);
      if (ec) return wrong("not JSON: " + ec.message());
    } else if (name == "chunks") {
      const auto n = numbers(*text, true);
      // Each bound holds on its own, not for the product, and zero is accepted for both.
      if (!n || n->first > kMaxChunks || n->second > kMaxChunkBytes) return wrong("expected N SIZE within bounds");
      step.op = Step::Op::Chunks;
      step.count = n->first;
      step.size = n->second;
    } else if (name == "sleep" || name == "crash") {
      const auto n = numbers(*text, false);
      const std::uint64_t bound = name == "sleep" ? kMaxSleepMs : 255;
      if (!n || n->first > bound) return wrong(name == "sleep" ? "expected milliseconds within bounds" : "expected an exit code");
      step.op = name == "sleep" ? Step::Op::Sleep : Step::Op::Crash;
      step.count = n->first;
    } else if (name == "instructions") {
      if (!arg.empty()) return wrong("takes no argument");
      step.op = Step::Op::Instructions;
    } else if (name == "permission") {
      if (!arg.empty() && arg != "nodesc") return wrong("expected nothing or nodesc");
      step.op = Step::Op::Permission;
      step.described = arg.empty();
    } else if (name == "read" || name == "write" || name == "ls") {
      step.op = name == "read" ? Step::Op::Read : name == "write" ? Step::Op::Write : Step::Op::Ls;
      // The path is split off before the escapes are read: "\x20" is a blank of the path.
      const std::size_t blank_at = arg.find_first_of(" \t");
      const std::string_view rest = blank_at == std::string_view::npos ? std::string_view() : trim(arg.substr(blank_at));
      if (arg.empty()) return wrong("expected a path");
      if (!rest.empty() && step.op != Step::Op::Write) return wrong("expected a path alone");
      // `write a\x20b c d` gives the path "a b" and the content "c d"; splitting the decoded text
      // would give the path "a".
      const auto path = unescape(arg.substr(0, blank_at));
      const auto content = unescape(rest);
      if (!path || !content) return wrong("bad escape");
      step.text = *path;
      step.content = *content;
    } else if (name == "ask") {
      boost::system::error_code ec;
      step.json = boost::json::parse(*text, ec);
      if (ec) return wrong("not JSON: " + ec.message());
      const auto* object = step.json.if_object();
      const auto* method = object != nullptr ? object->if_contains("method") : nullptr;
      // A null pointer stands for both a non-object and a missing method, so one test covers them
      // and a method of another type.
      if (method == nullptr || !method->is_string()) return wrong("expected an object with a text method");
      step.op = Step::Op::Ask;
    } else {
      return wrong("no such step");
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace velkor::devkit::agent
