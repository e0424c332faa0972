// The host tools' command line: what `velkor` and `velkor-<toolkit>` answer, a tool's input from
// its flags, "--json" or "--json-file", and every failure text.
#include "client/host_tools/tool_command.h"
#include "codec/json.h"
#include "runtime/block_on.h"
#include "runtime/runtime.h"

#include <boost/json/array.hpp>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// A text that doesn't parse is recorded as a test failure and replaced by a JSON null, so the
// calling test carries on instead of dereferencing an error.
bj::value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : bj::value();
}

// The handler can be null because dispatching hands back a description of the call and doesn't run
// the tool.
config::HostTool tool(std::string name, std::string description, std::string_view schema) {
  return {.timeout_ms = std::nullopt, .name = std::move(name), .description = std::move(description), .input_schema = parsed(schema), .handler = nullptr};
}

// "search" is declared before "fetch" on purpose for the listings: an answer in declaration order
// and one in key order then look different. The "{}" schema of "read" covers a tool without flags.
std::vector<config::ToolKit> two_toolkits() {
  return {
      {.name = "web",
       .description = "Web access",
       .tools = {tool("search", "Search the web",
                      R"({"type":"object","properties":{"query":{"type":"string"},"maxResults":{"type":"integer"}},"required":["query"]})"),
                 tool("fetch", "Fetch a page", R"({"properties":{"url":{"type":"string"}},"required":["url"]})")}},
      {.name = "fs", .description = "Files", .tools = {tool("read", "Read a file", "{}")}},
  };
}

// Splits on whitespace and knows no quoting, so it can't produce an empty argument or one with a
// space. Tests that need those build their vectors directly.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The answer as compact JSON, "error: <text>", or "call <toolkit> <tool> [<args>]".
std::string dispatched(const std::vector<config::ToolKit>& toolkits, std::string_view line) {
  std::vector<std::string> args = words(line);
  // The first word stands for the name the program was started under, and it is removed so that
  // the dispatcher gets just the words after it. An empty line would make `at` throw.
  const std::string command = args.at(0);
  args.erase(args.begin());
  auto out = dispatch_host_command(toolkits, command, std::move(args));
  // The error has to be ruled out before the result is dereferenced. What is left is either a JSON
  // answer or a HostToolCall, and std::get would throw on anything else.
  if (!out) return "error: " + out.error();
  if (const auto* payload = std::get_if<bj::value>(&*out)) return json::write(*payload);
  const auto& call = std::get<HostToolCall>(*out);
  std::string text = "call " + call.toolkit->name + " " + call.tool + " [";
  // Arguments are joined with single spaces inside brackets, so "[]" shows that none were passed
  // on.
  for (std::size_t i = 0; i < call.args.size(); ++i) text += (i > 0 ? " " : "") + call.args[i];
  return text + "]";
}

constexpr std::string_view kUsage =
    R"({"usage":"velkor <command>: list-tools [toolkit], <toolkit> --help, or <toolkit> <tool> ..."})";
// Tool names form an array here and keep the order in which the toolkit declares them, "search"
// before "fetch".
constexpr std::string_view kList =
    R"({"toolkits":[{"description":"Web access","name":"web","tools":["search","fetch"]},{"description":"Files","name":"fs","tools":["read"]}]})";
// Tools form an object here, written in key order, so "fetch" comes first although it is declared
// second.
constexpr std::string_view kWeb =
    R"({"description":"Web access","name":"web","tools":{"fetch":{"description":"Fetch a page","flags":[{"name":"--url","required":true,"type":"string"}]},)"
    R"("search":{"description":"Search the web","flags":[{"name":"--max-results","required":false,"type":"integer"},{"name":"--query","required":true,"type":"string"}]}}})";
constexpr std::string_view kSearch =
    R"({"description":"Search the web","examples":[],"flags":[{"name":"--max-results","required":false,"type":"integer"},)"
    R"({"name":"--query","required":true,"type":"string"}],"tool":"search","toolkit":"web"})";

TEST(HostToolCommand, AnswersListingsAndHelpWhereTheyAreAskedFor) {
  const auto toolkits = two_toolkits();
  // Help is recognised in the word right after the command, the toolkit or the tool, and whatever
  // follows it is ignored: "velkor web -h search" describes the toolkit, not the tool. After
  // "velkor-" the whole rest must equal a toolkit name, with case respected, so "velkor-web-x"
  // doesn't fall back to "web".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"velkor", kUsage},
      {"velkor --help", kUsage},
      {"velkor -h", kUsage},
      {"velkor -h list-tools", kUsage},
      {"velkor list-tools", kList},
      {"velkor list-tools web", kWeb},
      {"velkor list-tools web extra", kWeb},
      {"velkor list-tools nope", R"(error: No toolkit "nope". Available: web, fs)"},
      {"velkor rm", R"(error: No toolkit "rm". Available: web, fs)"},
      {"velkor web", kWeb},
      {"velkor web --help", kWeb},
      {"velkor web -h search", kWeb},
      {"velkor web search --help", kSearch},
      {"velkor web search -h extra", kSearch},
      {"velkor web nope --help", R"(error: No tool "nope" in toolkit "web". Available: search, fetch)"},
      {"velkor-web", kWeb},
      {"velkor-web --help", kWeb},
      {"velkor-web search --help", kSearch},
      {"velkor-web search -h", kSearch},
      {"velkor-fs read --help", R"({"description":"Read a file","examples":[],"flags":[],"tool":"read","toolkit":"fs"})"},
      {"velkor-nope", R"(error: Unknown host callback command "velkor-nope")"},
      {"velkor- web", R"(error: Unknown host callback command "velkor-")"},
      {"Velkor", R"(error: Unknown host callback command "Velkor")"},
      {"velkor-web-x", R"(error: Unknown host callback command "velkor-web-x")"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(dispatched(toolkits, line), want) << line;
  EXPECT_EQ(dispatched({}, "velkor list-tools"), R"({"toolkits":[]})");
  // With no toolkits the list of names is empty, and the message ends in the space after
  // "Available:".
  EXPECT_EQ(dispatched({}, "velkor web"), R"(error: No toolkit "web". Available: )");
}

TEST(HostToolCommand, HandsEverythingAfterTheToolToTheCall) {
  const auto toolkits = two_toolkits();
  // A help flag further along belongs to the tool and is passed on untouched. An unknown tool name
  // isn't refused at this stage either: "velkor web nope" still gives a call, while "velkor-web
  // nope -h x" fails because help needs the tool's schema. "list-tools" is special after plain
  // "velkor" alone, so after "velkor-fs" it is an ordinary tool name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"velkor web search --query hi", "call web search [--query hi]"},
      {"velkor web search", "call web search []"},
      {"velkor web search --flag --help", "call web search [--flag --help]"},
      {"velkor web nope", "call web nope []"},
      {"velkor-web search --query hi --max-results 3", "call web search [--query hi --max-results 3]"},
      {"velkor-web nope x -h", "call web nope [x -h]"},
      {"velkor-web nope -h x", R"(error: No tool "nope" in toolkit "web". Available: search, fetch)"},
      {"velkor-fs list-tools", "call fs list-tools []"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(dispatched(toolkits, line), want) << line;
}

TEST(HostToolCommand, TakesTheFirstToolkitOrToolOfAName) {
  // Toolkit "a" appears twice and holds two tools called "t", and "a-b" has "a" as its prefix, so
  // the lookups must match whole names and settle duplicates.
  std::vector<config::ToolKit> toolkits = {
      {.name = "a", .description = "first a", .tools = {tool("t", "one", "{}"), tool("t", "two", "{}")}},
      {.name = "a-b", .description = "a-b", .tools = {}},
      {.name = "a", .description = "second a", .tools = {}},
  };
  EXPECT_EQ(dispatched(toolkits, "velkor-a-b"), R"({"description":"a-b","name":"a-b","tools":{}})");
  // The listing is an object keyed by tool name, so the second "t" overwrites the first and "two"
  // shows. The help in the next check searches for the tool and stops at the first match, so it
  // answers "one".
  EXPECT_EQ(dispatched(toolkits, "velkor-a"), R"({"description":"first a","name":"a","tools":{"t":{"description":"two","flags":[]}}})");
  EXPECT_EQ(dispatched(toolkits, "velkor a t --help"), R"({"description":"one","examples":[],"flags":[],"tool":"t","toolkit":"a"})");
  // The names in error texts are not made unique, so a duplicate is listed twice.
  EXPECT_EQ(dispatched(toolkits, "velkor a x --help"), R"(error: No tool "x" in toolkit "a". Available: t, t)");
  EXPECT_EQ(dispatched(toolkits, "velkor nope"), R"(error: No toolkit "nope". Available: a, a-b, a)");
  auto call = dispatch_host_command(toolkits, "velkor-a", {"t"});
  ASSERT_TRUE(call);
  // The call points into the caller's vector and owns no copy of the toolkit, so that vector must
  // stay alive and unchanged in size while the call is in use.
  EXPECT_EQ(std::get<HostToolCall>(*call).toolkit, &toolkits[0]);
}

// Has one property for each way a value is converted, plus odd ones: an array without items, a
// property without a type and a type that isn't a string. The 3 in `required` is no name and is
// ignored.
constexpr std::string_view kFlagSchema = R"({"type":"object","properties":{
    "maxItems":{"type":"integer"},"tags":{"type":"array","items":{"type":"string"}},"verbose":{"type":"boolean"},
    "ratio":{"type":"number"},"nums":{"type":"array","items":{"type":"number"}},"flags":{"type":"array","items":{"type":"boolean"}},
    "any":{"type":"array"},"name":{},"mode":{"type":"string","enum":["a","b"]},"noCache":{"type":"boolean"},"opts":{"type":"object"},
    "Weird":{"type":7}},
  "required":["maxItems",3]})";

// The input as compact JSON, or "error: <text>".
std::string argv_outcome(std::string_view schema, std::vector<std::string> args) {
  // Parses flags without the "--json" and "--json-file" handling, which belongs to
  // read_tool_arguments.
  auto out = parse_tool_argv(parsed(schema), args);
  if (!out) return "error: " + out.error();
  return json::write(*out);
}

TEST(HostToolCommand, BuildsTheInputFromFlags) {
  // Numbers are stored as doubles, even for an integer property, so "5" is written as 5.0. A
  // repeated single-value flag keeps its last value, while array flags append. A flag that needs a
  // value takes the next word whatever it looks like: "--name --other" stores "--other". Enum
  // members aren't checked, and an object property keeps its text, so "{}" stays a string.
  // Underflow is accepted: "-1e-400" becomes -0.0.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"--max-items", "5", "--tags", "x", "--tags", "y", "--no-verbose"}, R"({"maxItems":5.0,"tags":["x","y"],"verbose":false})"},
      {{"--max-items", "5", "--verbose", "--verbose"}, R"({"maxItems":5.0,"verbose":true})"},
      {{"--max-items", "5", "--verbose", "--no-verbose"}, R"({"maxItems":5.0,"verbose":false})"},
      {{"--max-items", "5", "--max-items", "-7.25e1"}, R"({"maxItems":-72.5})"},
      {{"--max-items", "+1", "--ratio", ".5"}, R"({"maxItems":1.0,"ratio":0.5})"},
      {{"--max-items", "1e-400", "--ratio", "-1e-400"}, R"({"maxItems":0.0,"ratio":-0.0})"},
      {{"--max-items", "5.", "--ratio", "1E3"}, R"({"maxItems":5.0,"ratio":1000.0})"},
      {{"--max-items", "1", "--name", "--other"}, R"({"maxItems":1.0,"name":"--other"})"},
      {{"--max-items", "1", "--mode", "zzz", "--opts", "{}"}, R"({"maxItems":1.0,"mode":"zzz","opts":"{}"})"},
      {{"--max-items", "1", "--weird", "7"}, R"({"Weird":"7","maxItems":1.0})"},
      {{"--max-items", "1", "--nums", "1", "--nums", "-2.5", "--flags", "true", "--flags", "false", "--any", "3"},
       R"({"any":["3"],"flags":[true,false],"maxItems":1.0,"nums":[1.0,-2.5]})"},
      {{"--max-items", "1", "--tags", "--no-verbose"}, R"({"maxItems":1.0,"tags":["--no-verbose"]})"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(argv_outcome(kFlagSchema, args), want) << args.size();
  EXPECT_EQ(argv_outcome("{}", {}), "{}");
  // A `properties` that isn't an object counts as having none.
  EXPECT_EQ(argv_outcome(R"({"properties":7})", {}), "{}");
}

TEST(HostToolCommand, RefusesFlagsWithTheirOwnTexts) {
  // Words are handled left to right and the first bad one decides the error. Required flags are
  // checked after that, so "--nums x" reports its value and not the missing --max-items.
  // Infinities, NaN and overflow such as "1e400" get the "finite" text, other bad numbers the
  // plain one. Array elements add the word "value". "--no-max-items" is unknown because negation
  // needs a boolean property. The "nan(1)" row uses the raw string delimiter x because its text
  // contains a parenthesis followed by a quote.
  const std::pair<std::vector<std::string>, std::string_view> cases[] = {
      {{"--tags", "x"}, "Missing required flag: --max-items"},
      {{}, "Missing required flag: --max-items"},
      {{"--max-items"}, "Flag --max-items requires a value"},
      {{"--tags"}, "Flag --tags requires a value"},
      {{"--max-items", "1", "--name"}, "Flag --name requires a value"},
      {{"--max-items", "inf"}, R"(Flag --max-items expects a finite number, got "inf")"},
      {{"--max-items", "-Infinity"}, R"(Flag --max-items expects a finite number, got "-Infinity")"},
      {{"--max-items", "NaN"}, R"(Flag --max-items expects a finite number, got "NaN")"},
      {{"--max-items", "1e400"}, R"(Flag --max-items expects a finite number, got "1e400")"},
      {{"--max-items", "five"}, R"(Flag --max-items expects a number, got "five")"},
      {{"--max-items", ""}, R"(Flag --max-items expects a number, got "")"},
      {{"--max-items", " 1"}, R"(Flag --max-items expects a number, got " 1")"},
      {{"--max-items", "1 "}, R"(Flag --max-items expects a number, got "1 ")"},
      {{"--max-items", "0x10"}, R"(Flag --max-items expects a number, got "0x10")"},
      {{"--max-items", "+-1"}, R"(Flag --max-items expects a number, got "+-1")"},
      {{"--max-items", "nan(1)"}, R"x(Flag --max-items expects a number, got "nan(1)")x"},
      {{"--max-items", "1e"}, R"(Flag --max-items expects a number, got "1e")"},
      {{"--nums", "x"}, R"(Flag --nums expects a number value, got "x")"},
      {{"--nums", "inf"}, R"(Flag --nums expects a finite number value, got "inf")"},
      {{"--flags", "yes"}, R"(Flag --flags expects a boolean value, got "yes")"},
      {{"--flags", "True"}, R"(Flag --flags expects a boolean value, got "True")"},
      {{"--no-max-items"}, "Unknown flag: --no-max-items"},
      {{"--verbose=true"}, "Unknown flag: --verbose=true"},
      {{"--no-cache"}, "Unknown flag: --no-cache"},
      {{"--noCache"}, "Unknown flag: --noCache"},
      {{"--maxItems", "1"}, "Unknown flag: --maxItems"},
      {{"--"}, "Unknown flag: --"},
      {{"--no-"}, "Unknown flag: --no-"},
      {{"--json", "{}"}, "Unknown flag: --json"},
      {{"x"}, R"(Unexpected positional argument: "x")"},
      {{"-v"}, R"(Unexpected positional argument: "-v")"},
      {{"-"}, R"(Unexpected positional argument: "-")"},
      {{""}, R"(Unexpected positional argument: "")"},
      {{"--max-items", "1", "x", "--bogus"}, R"(Unexpected positional argument: "x")"},
      {{"--bogus", "x"}, "Unknown flag: --bogus"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(argv_outcome(kFlagSchema, args), "error: " + std::string(want)) << want;
  // A required name that is no property can never be given.
  EXPECT_EQ(argv_outcome(R"({"required":["ghostName"]})", {}), "error: Missing required flag: --ghost-name");
  // Both flags are missing, and "a" is reported although `required` names "b" first: the order is
  // that of the names, not of the list.
  EXPECT_EQ(argv_outcome(R"({"properties":{"b":{},"a":{}},"required":["b","a"]})", {}), "error: Missing required flag: --a");
  // Of two properties with one flag name the later in key order wins.
  EXPECT_EQ(argv_outcome(R"({"properties":{"aB":{"type":"boolean"},"a-b":{}}})", {"--a-b"}), R"({"aB":true})");
  // An empty property name is reached by "--" and, when it is a boolean, negated by "--no-".
  EXPECT_EQ(argv_outcome(R"({"properties":{"":{"type":"boolean"}}})", {"--", "--no-"}), R"({"":false})");
}

// The work per flag has to stay roughly constant. Copying the growing tag array for each of a
// million flags would move about 500 billion elements.
TEST(HostToolCommand, AnswersAMillionFlags) {
  std::vector<std::string> args;
  args.reserve(2'000'001);
  for (int i = 0; i < 1'000'000; ++i) {
    args.emplace_back("--tags");
    args.emplace_back("x");
  }
  auto out = parse_tool_argv(parsed(kFlagSchema), args);
  // All million pairs are accepted before the missing flag is noticed. The assertion also guards
  // the call to error() that follows.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Missing required flag: --max-items");
  args.emplace_back("--max-items");
  args.emplace_back("1");
  // Parses the same vector again with the required flag added at the end, which relies on the
  // first parse leaving the arguments untouched.
  out = parse_tool_argv(parsed(kFlagSchema), args);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->at("tags").as_array().size(), 1'000'000u);
  // Replaces the whole list with a repeated boolean flag, which takes no value, so here every word
  // is a flag of its own.
  args.assign(1'000'000, "--verbose");
  EXPECT_EQ(argv_outcome(kFlagSchema, args), "error: Missing required flag: --max-items");
  // The first unknown flag ends the parse, so the length of the list no longer matters.
  args.assign(1'000'000, "--bogus");
  EXPECT_EQ(argv_outcome(kFlagSchema, args), "error: Unknown flag: --bogus");
}

// What read_tool_arguments gives, as text: the input's JSON, "file <path>", or "error: <text>".
std::string arguments_outcome(std::vector<std::string> args, std::string_view cwd = "/workspace") {
  // The result is either a finished JSON input or a ToolInputFile that just names a path. No file
  // is read at this point.
  auto out = read_tool_arguments(parsed(kFlagSchema), args, cwd);
  if (!out) return "error: " + out.error();
  if (const auto* file = std::get_if<ToolInputFile>(&*out)) return "file " + file->path;
  return json::write(std::get<bj::value>(*out));
}

TEST(HostToolCommand, TakesTheWholeInputFromJsonOrAFile) {
  // The expected messages are built from the parser's own error text, so these cases check the
  // prefix and don't depend on the parser's wording.
  const auto bad_json = json::parse("{");
  ASSERT_FALSE(bad_json);
  // "--json" and "--json-file" use the word after them and ignore the rest. JSON given this way
  // isn't held against the schema: "[1,2]" passes although maxItems is required, and 3 stays an
  // integer where the flag form gives 2.0. A relative path is joined to the working directory and
  // then tidied, so "../x.json" from /workspace becomes "/x.json".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--json", "[1,2]"}, "[1,2]"},
      {{"--json", R"( "x" )", "ignored"}, R"("x")"},
      {{"--json", R"({"maxItems":3})"}, R"({"maxItems":3})"},
      {{"--json"}, "error: Flag --json requires a value"},
      {{"--json", "{"}, "error: Invalid JSON for --json: " + bad_json.error().text()},
      {{"--json", "1 2"}, "error: Invalid JSON for --json: " + json::parse("1 2").error().text()},
      {{"--json-file"}, "error: Flag --json-file requires a value"},
      {{"--json-file", "data.json"}, "file /workspace/data.json"},
      {{"--json-file", "data.json", "ignored"}, "file /workspace/data.json"},
      {{"--json-file", "../x.json"}, "file /x.json"},
      {{"--json-file", "/abs/./y//z.json"}, "file /abs/y/z.json"},
      {{"--max-items", "2"}, R"({"maxItems":2.0})"},
      {{"--max-items"}, "error: Flag --max-items requires a value"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(arguments_outcome(args), want) << args.size();
  EXPECT_EQ(arguments_outcome({"--json-file", "data.json"}, "/home/user"), "file /home/user/data.json");
  // Going up from the root stays at the root. The next check does the same with an absolute path,
  // which leaves the working directory out.
  EXPECT_EQ(arguments_outcome({"--json-file", "../x.json"}, "/"), "file /x.json");
  EXPECT_EQ(arguments_outcome({"--json-file", "/../../x.json"}, "/a"), "file /x.json");
}

TEST(HostToolCommand, ReadsAJsonFileAsOneUtf8JsonText) {
  // Turns either outcome into text, so a success and a failure can be compared in the same way.
  const auto text = [](HostToolOutcome out) { return out ? json::write(*out) : "error: " + out.error(); };
  EXPECT_EQ(text(tool_input_from_file(std::string(R"( {"a":[1,"x"]} )"))), R"({"a":[1,"x"]})");
  // The function takes the result of a read, not a path. A failed read is passed in as an error
  // and gets the same "Invalid JSON file" prefix as bad content.
  EXPECT_EQ(text(tool_input_from_file(std::unexpected(std::string("VM is no longer available")))),
            "error: Invalid JSON file: VM is no longer available");
  EXPECT_EQ(text(tool_input_from_file(std::unexpected(std::string("kernel error [ENOENT]: no such file")))),
            "error: Invalid JSON file: kernel error [ENOENT]: no such file");
  // Bytes that aren't valid UTF-8 get an error with their position: the quote is at index 0, "a"
  // at 1 and the 0xff byte at 2.
  EXPECT_EQ(text(tool_input_from_file(std::string("\"a\xff\""))), "error: Invalid JSON file: invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(text(tool_input_from_file(std::string("{"))), "error: Invalid JSON file: " + json::parse("{").error().text());
  // An empty file is a parse error, not a null input or an empty object.
  EXPECT_EQ(text(tool_input_from_file(std::string())), "error: Invalid JSON file: " + json::parse("").error().text());
}

TEST(HostToolCommand, ReadsTheFileOnlyForJsonFile) {
  auto rt = runtime::Runtime::create({.loops = 2});
  ASSERT_TRUE(rt);
  std::vector<std::string> asked;
  // The coroutine reaches `asked` through the lambda's reference capture, so both the lambda and
  // the vector must outlive the task. The path is taken by value, which gives the coroutine frame
  // its own string.
  const GuestFileReader reader = [&](std::string path) -> runtime::Task<std::expected<std::string, std::string>> {
    asked.push_back(path);
    co_return std::string(R"([true])");
  };
  auto run = [&](std::vector<std::string> args) {
    // A named local keeps the schema alive for as long as block_on drives the task.
    const bj::value schema = parsed(kFlagSchema);
    auto out = runtime::block_on((*rt)->loop(0), parse_host_tool_input(schema, args, "/w", reader));
    // There are two layers of result: the outer one says whether block_on delivered a value, the
    // inner one whether the input could be built. A refused flag is therefore still a success of
    // the outer layer.
    EXPECT_TRUE(out.has_value());
    const HostToolOutcome& outcome = out.value();
    return outcome ? json::write(*outcome) : "error: " + outcome.error();
  };
  EXPECT_EQ(run({"--json-file", "in.json"}), "[true]");
  EXPECT_EQ(run({"--json", "1"}), "1");
  EXPECT_EQ(run({"--max-items", "1"}), R"({"maxItems":1.0})");
  // The missing path is reported before the reader is called, so this run adds nothing to `asked`.
  EXPECT_EQ(run({"--json-file"}), "error: Flag --json-file requires a value");
  // Checked after all four runs, so it shows both that the reader was called once and that its
  // path had already been resolved against "/w".
  EXPECT_EQ(asked, std::vector<std::string>{"/w/in.json"});
}

}  // namespace
}  // namespace velkor::client
