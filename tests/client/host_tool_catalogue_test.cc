// The host tool catalogue: tool keys, flag names and types from input schemas, and the reference
// text agents get.
#include "client/host_tools/catalogue.h"
#include "codec/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// Dereferences the parse result without checking it, so the text has to be valid JSON. Any JSON
// value will do, and the cases below pass a bare `true` and a bare string as schemas too.
bj::value parsed(std::string_view text) { return *json::parse(text); }

// The designated initializers have to keep the order in which HostTool declares its fields. The
// handler stays null because these tests read a tool's metadata and don't run it.
config::HostTool tool(std::string name, std::string description, std::string_view schema) {
  return {.timeout_ms = std::nullopt,
          .name = std::move(name),
          .description = std::move(description),
          .input_schema = parsed(schema),
          .handler = nullptr};
}

TEST(HostToolCatalogue, NamesToolsAndFlags) {
  // The key is a plain join with a colon, so two empty names still give ":".
  EXPECT_EQ(tool_key("web", "search"), "web:search");
  EXPECT_EQ(tool_key("", ""), ":");
  // An ASCII capital turns into a hyphen and its lowercase letter, except that the first character
  // gets no hyphen: "URL" gives "u-r-l" and "aB1C" gives "a-b1-c". An existing hyphen is kept, so
  // "x-Y" ends up with two. Underscores and non-ASCII letters pass through unchanged.
  const std::pair<std::string_view, std::string_view> kebab[] = {
      {"maxItems", "max-items"}, {"URL", "u-r-l"},       {"Name", "name"},     {"snake_case", "snake_case"},
      {"", ""},                  {"aB1C", "a-b1-c"},     {"Ünïcode", "Ünïcode"}, {"x-Y", "x--y"},
  };
  for (const auto& [in, out] : kebab) EXPECT_EQ(camel_to_kebab(in), out) << in;
}

TEST(HostToolCatalogue, DescribesAFlagsTypeFromItsPropertySchema) {
  // An enum counts when the type is "string": its string entries are joined with "|", and if none
  // remain the answer falls back to "string". An array takes its items' type if that is a string,
  // otherwise "string[]". A type that is missing or not a string reads as "string", but an empty
  // type string is returned as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"integer"})", "integer"},
      {R"({"type":"boolean"})", "boolean"},
      {R"({"type":""})", ""},
      {R"({"type":"string"})", "string"},
      {R"({"type":"string","enum":["a","b"]})", "a|b"},
      {R"({"type":"string","enum":[1,"a",null,"b"]})", "a|b"},
      {R"({"type":"string","enum":[1]})", "string"},
      {R"({"type":"string","enum":[]})", "string"},
      {R"({"type":"string","enum":"a"})", "string"},
      {R"({"type":"integer","enum":["a"]})", "integer"},
      {R"({"type":"array","items":{"type":"number"}})", "number[]"},
      {R"({"type":"array","items":{"type":["number"]}})", "string[]"},
      {R"({"type":"array","items":"number"})", "string[]"},
      {R"({"type":"array"})", "string[]"},
      {R"({"type":["string","null"]})", "string"},
      {R"({})", "string"},
      {R"(true)", "string"},
  };
  for (const auto& [schema, want] : cases) EXPECT_EQ(describe_tool_flag_type(parsed(schema)), want) << schema;
}

TEST(HostToolCatalogue, ListsFlagsInPropertyOrderWithTheirRequiredMark) {
  // Flags come out in byte order of the property names, not in schema order: "B", "a", "b" gives
  // --b, --a, --b. The required mark is matched on the property name, so the two --b entries
  // differ. Entries of `required` that aren't strings are skipped, and a `required` that isn't an
  // array marks nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"object","properties":{"query":{"type":"string"},"maxResults":{"type":"integer"}},"required":["query"]})",
       R"([{"name":"--max-results","required":false,"type":"integer"},{"name":"--query","required":true,"type":"string"}])"},
      {R"({"properties":{"b":{},"B":{},"a":{"type":"array","items":{"type":"string"}}},"required":["B",1,"a"]})",
       R"([{"name":"--b","required":true,"type":"string"},{"name":"--a","required":true,"type":"string[]"},{"name":"--b","required":false,"type":"string"}])"},
      {R"({"properties":{"a":{}},"required":"a"})", R"([{"name":"--a","required":false,"type":"string"}])"},
      {R"({"type":"object"})", "[]"},
      {R"({"properties":["a"]})", "[]"},
      {R"("properties")", "[]"},
  };
  for (const auto& [schema, want] : cases) {
    EXPECT_EQ(json::write(describe_tool_flags(parsed(schema))), want) << schema;
    // Both forms must list the same number of flags, including properties that share a flag name.
    EXPECT_EQ(tool_flags(parsed(schema)).size(), describe_tool_flags(parsed(schema)).get_array().size()) << schema;
  }
}

TEST(HostToolReference, IsEmptyWithoutToolkitsAndOneSectionPerToolkitOtherwise) {
  const config::ToolKit web{
      .name = "web",
      .description = "Web access",
      .tools = {tool("search", "Search the web",
                     R"({"type":"object","properties":{"query":{"type":"string"},"maxResults":{"type":"integer"}},)"
                     R"("required":["query"]})")}};
  const config::ToolKit files{
      .name = "files",
      .description = "Two lines\nof description",
      .tools = {tool("list", "List", R"({"type":"object"})"),
                tool("open", "Open one",
                     R"({"properties":{"mode":{"type":"string","enum":["a","b"]},"verbose":{"type":"boolean"}},)"
                     R"("required":["mode"]})")}};
  // With no description and no tool lines, the blank lines around them remain, which is why the
  // expected text has five newlines in a row after the heading.
  const config::ToolKit empty{.name = "none", .description = "", .tools = {}};
  // Written once ahead of the first section, however many toolkits follow. An empty toolkit list
  // gives an empty string without this opening.
  const std::string opening = "## Available Host Tools\n\nRun `velkor list-tools` to see all available tools.\n\n";
  const struct {
    const char* what;
    std::vector<config::ToolKit> toolkits;
    std::string want;
  } cases[] = {
      {"no toolkits", {}, ""},
      {"one toolkit",
       {web},
       opening +
           "### web\n\nWeb access\n\n"
           "- `velkor-web search [--max-results <integer>] --query <string>` \u2014 Search the web\n\n"
           "Run `velkor-web <tool> --help` for details.\n"},
      {"two toolkits",
       {web, files},
       opening +
           "### web\n\nWeb access\n\n"
           "- `velkor-web search [--max-results <integer>] --query <string>` \u2014 Search the web\n\n"
           "Run `velkor-web <tool> --help` for details.\n\n"
           "### files\n\nTwo lines\nof description\n\n"
           "- `velkor-files list` \u2014 List\n"
           "- `velkor-files open --mode <a|b> [--verbose <boolean>]` \u2014 Open one\n\n"
           "Run `velkor-files <tool> --help` for details.\n"},
      {"a toolkit without tools or description",
       {empty},
       opening + "### none\n\n\n\n\nRun `velkor-none <tool> --help` for details.\n"},
  };
  for (const auto& c : cases) {
    const std::string reference = build_host_tool_reference(c.toolkits);
    EXPECT_EQ(reference, c.want) << c.what;
  }
}

}  // namespace
}  // namespace velkor::client
