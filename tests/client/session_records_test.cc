// Session records: the state texts of ACP answers parsed strictly, typed leniently, and the JSON
// forms of capabilities, agent information, exits, MCP servers and permission replies.
#include "client/sessions/records.h"
#include "codec/json.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <string_view>

namespace velkor::client {
namespace {

namespace bj = boost::json;

// The result is dereferenced without a check, so the text given here has to be valid JSON. Texts
// that are meant to be malformed go straight to the function under test or to json::parse.
bj::value parsed(std::string_view text) { return *json::parse(text); }

// Returns the text for comparison and on the way checks that the error is of the Sidecar kind, so
// callers cover both with one call. The check is an EXPECT because gtest's ASSERT macros need a
// function that returns void.
std::string error_text(const ClientError& error) {
  EXPECT_TRUE(std::holds_alternative<client_error::Sidecar>(error.kind())) << error.text();
  return error.text();
}

TEST(ParseOptionalJson, NoTextIsAbsentAnyDocumentParsesAndNothingElse) {
  EXPECT_EQ(*parse_optional_json(std::nullopt, "modes"), std::nullopt);
  // The text null gives a present JSON null, which differs from the absent value above. White
  // space around a document is accepted, and scalars count as documents too.
  const std::pair<std::string_view, bj::value> parses[] = {
      {"null", nullptr},
      {" \n{\"a\":[1,true]}\t", parsed(R"({"a":[1,true]})")},
      {"\"text\"", "text"},
      {"-0.5", -0.5},
  };
  for (const auto& [text, want] : parses) {
    auto read = parse_optional_json(std::string(text), "modes");
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, want) << text;
  }
  // An empty string is a present text without a document, so it fails instead of counting as
  // absent. A second document after the first and a trailing comma fail as well.
  for (const std::string_view text : {"not json", "", "{} {}", "[1,", "{\"a\":1,}"}) {
    auto read = parse_optional_json(std::string(text), "agentInfo");
    ASSERT_FALSE(read) << text;
    // The tail of the expected text comes from running the same parser on the same input. This
    // pins the prefix, the label and the passing on of the parser's message, while the message
    // itself may change.
    EXPECT_EQ(error_text(read.error()),
              "sidecar error: malformed ACP agentInfo JSON: " + json::parse(text).error().text())
        << text;
  }
}

// Only the four parts that carry JSON are chosen by the caller; the other fields get fixed values,
// among them closed and an exit code of 3. An argument of {} means no text, or no options.
acp::AcpSessionStateResponse state_answer(std::optional<std::string> modes, std::vector<std::string> options,
                                          std::optional<std::string> capabilities, std::optional<std::string> info) {
  acp::AcpSessionStateResponse answer;
  answer.session_id = "s1";
  answer.agent_type = "mock";
  answer.process_id = "agent-1";
  answer.closed = true;
  answer.exit_code = 3;
  answer.modes = std::move(modes);
  answer.config_options = std::move(options);
  answer.agent_capabilities = std::move(capabilities);
  answer.agent_info = std::move(info);
  return answer;
}

TEST(SessionState, AnAnswersFourTextsParseInOrderAndTheFirstBadOneFailsTheWhole) {
  auto empty = session_state_from_acp(state_answer({}, {}, {}, {}));
  ASSERT_TRUE(empty);
  // The answer still says closed with exit code 3, yet the result equals a default state: only the
  // four JSON parts enter it.
  EXPECT_EQ(*empty, SessionStateResponse{});

  // A closed session's state reads like any other.
  auto full = session_state_from_acp(state_answer("null", {R"({"id":"a"})", "[]"}, "{}", R"({"name":"n"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->modes, bj::value(nullptr));
  EXPECT_EQ(full->config_options, (std::vector<bj::value>{parsed(R"({"id":"a"})"), bj::array()}));
  EXPECT_EQ(full->agent_capabilities, bj::value(bj::object()));
  EXPECT_EQ(full->agent_info, parsed(R"({"name":"n"})"));

  // The rows fix the order modes, configOptions, agentCapabilities, agentInfo. In the second row
  // all four are bad and the error names modes; in the fourth the third option is empty and the
  // capabilities are bad too, and configOptions is named. One bad option is enough, even between
  // two good ones.
  const struct {
    acp::AcpSessionStateResponse answer;
    std::string_view label;
  } failures[] = {
      {state_answer("{", {}, {}, {}), "modes"},
      {state_answer("{", {"x"}, "x", "x"), "modes"},
      {state_answer({}, {"{}", "{\"id\":", "{}"}, {}, {}), "configOptions"},
      {state_answer({}, {"{}", "{}", ""}, "x", {}), "configOptions"},
      {state_answer({}, {}, "[true", "x"), "agentCapabilities"},
      {state_answer("{}", {"{}"}, "{}", "nope"), "agentInfo"},
  };
  for (const auto& f : failures) {
    auto read = session_state_from_acp(f.answer);
    ASSERT_FALSE(read) << f.label;
    const std::string prefix = "sidecar error: malformed ACP " + std::string(f.label) + " JSON: ";
    EXPECT_EQ(error_text(read.error()).substr(0, prefix.size()), prefix);
  }
}

TEST(SessionState, ACreationAnswerGivesItsSessionIdWithTheState) {
  acp::AcpSessionCreatedResponse answer{.session_id = "devkit-1a2b3c4d",
                                        .pid = 42,
                                        .modes = R"({"currentModeId":"ask"})",
                                        .config_options = {"{}"},
                                        .agent_capabilities = R"({"loadSession":false})",
                                        .agent_info = std::nullopt};
  auto created = session_created_from_acp(answer);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->session_id, "devkit-1a2b3c4d");
  EXPECT_EQ(created->state.modes, parsed(R"({"currentModeId":"ask"})"));
  EXPECT_EQ(created->state.config_options.size(), 1u);
  EXPECT_EQ(created->state.agent_capabilities, parsed(R"({"loadSession":false})"));
  EXPECT_EQ(created->state.agent_info, std::nullopt);

  answer.agent_info = "not json";
  auto bad = session_created_from_acp(answer);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can match only at the very start, so this is a test for
  // the prefix.
  EXPECT_EQ(error_text(bad.error()).rfind("sidecar error: malformed ACP agentInfo JSON: ", 0), 0u);
}

// "read" or the reading error's text.
template <class Reader>
std::string outcome(Reader reader, std::string_view text) {
  // The text is parsed before the reader sees it, so a failure reported here is about the shape of
  // valid JSON. The error text has no sidecar prefix.
  auto read = reader(parsed(text));
  return read ? "read" : read.error().text();
}

TEST(SessionModes, ReadFromAnObjectWithDefaultsAndFailWithAnyModeThatDoesNotRead) {
  // A missing key and a null one differ: without currentModeId the object reads, with null in it
  // the read fails. A mode's name may be null, its id may be neither null nor missing. One bad
  // mode fails the whole list, as the third row shows with its valid first mode. Unknown keys such
  // as x are no obstacle.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "read"},
      {R"({"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code","name":null}],"x":1})", "read"},
      {R"({"availableModes":[{"id":"ask"},{"name":"Code"}]})", "missing field `id`"},
      {R"({"availableModes":[{"id":"ask","label":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"availableModes":[{"id":null}]})", "invalid type: null, expected a string"},
      {R"({"currentModeId":null})", "invalid type: null, expected a string"},
      {R"({"availableModes":null})", "invalid type: null, expected a sequence"},
      {R"({"availableModes":["ask"]})", R"(invalid type: string "ask", expected struct SessionMode)"},
      {"null", "invalid type: null, expected struct SessionModeState"},
      {R"(["ask",[]])", "invalid type: sequence, expected struct SessionModeState"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(read_session_mode_state, text), want) << text;

  EXPECT_EQ(*read_session_mode_state(parsed("{}")), SessionModeState{});
  auto modes = read_session_mode_state(parsed(
      R"({"currentModeId":"code","availableModes":[{"id":"code","name":"Code","description":"d","z":[1],"a":null}]})"));
  ASSERT_TRUE(modes);
  EXPECT_EQ(modes->current_mode_id, "code");
  ASSERT_EQ(modes->available_modes.size(), 1u);
  const SessionMode& mode = modes->available_modes[0];
  EXPECT_EQ(mode.name, "Code");
  EXPECT_EQ(mode.label, std::nullopt);
  EXPECT_EQ(mode.description, "d");
  // Keys the mode has no field for are kept with their values, a null included: of the five keys,
  // id, name and description go to fields, and a and z end up here.
  EXPECT_EQ(mode.additional, (AdditionalEntries{{"a", nullptr}, {"z", parsed("[1]")}}));
}

TEST(SessionConfigOptions, ReadByTheirKeysWithAllowedValuesAlsoAsArrays) {
  // An allowed value in array form must have exactly two elements: none gives the length 0 error,
  // three the length 3 one. Its id is required in object form, whereas the option itself reads
  // without one. A null readOnly is accepted, but text is not turned into a boolean.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "read"},
      {R"({"id":"model","readOnly":null,"unknown":[1]})", "read"},
      {R"({"id":"model","readOnly":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"allowedValues":[{"label":"A"}]})", "missing field `id`"},
      {R"({"allowedValues":[[]]})", "invalid length 0, expected struct ConfigAllowedValue with 2 elements"},
      {R"({"allowedValues":[["a","A","x"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"allowedValues":[[1]]})", "invalid type: integer `1`, expected a string"},
      {R"("model")", R"(invalid type: string "model", expected struct SessionConfigOption)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(read_session_config_option, text), want) << text;

  auto as_objects = read_session_config_option(parsed(
      R"({"id":"model","category":"model","currentValue":"fast","allowedValues":[{"id":"fast","label":"Fast"},{"id":"slow"}],"readOnly":false})"));
  auto as_arrays = read_session_config_option(parsed(
      R"({"id":"model","category":"model","currentValue":"fast","allowedValues":[["fast","Fast"],["slow",null]],"readOnly":false})"));
  ASSERT_TRUE(as_objects);
  ASSERT_TRUE(as_arrays);
  // The null label in the array form and the missing label in the object form both mean no label,
  // so the two options have to be equal in all fields.
  EXPECT_EQ(*as_arrays, *as_objects);
  EXPECT_EQ(as_objects->allowed_values,
            (std::vector<ConfigAllowedValue>{{"fast", "Fast"}, {"slow", std::nullopt}}));
  EXPECT_EQ(as_objects->current_value, "fast");
  EXPECT_EQ(as_objects->read_only, false);
  EXPECT_EQ(read_session_config_option(parsed("{}"))->id, "");
}

TEST(AgentCapabilities, ReadFlagsAndKeepTheRestAsAdditionalEntries) {
  // Flags are strict booleans, where neither text nor the number 1 passes, and null counts as not
  // given. The image flag inside promptCapabilities refuses 0 in the same way, and
  // promptCapabilities itself must be an object or null.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"images":true,"loadSession":false})", "read"},
      {R"({"images":null,"promptCapabilities":null})", "read"},
      {R"({"images":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"mcp_tools":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"promptCapabilities":{"image":0}})", "invalid type: integer `0`, expected a boolean"},
      {R"({"promptCapabilities":[true]})", "invalid type: sequence, expected struct PromptCapabilities"},
      {"[]", "invalid type: sequence, expected struct AgentCapabilities"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(read_agent_capabilities, text), want) << text;

  auto one_flag = read_agent_capabilities(parsed(R"({"images":true,"unlisted":{"b":1,"a":2}})"));
  ASSERT_TRUE(one_flag);
  EXPECT_EQ(one_flag->images, true);
  EXPECT_EQ(one_flag->additional.size(), 1u);
  EXPECT_EQ(agent_capabilities_json(*one_flag), R"({"images":true,"unlisted":{"a":2,"b":1}})");
}

TEST(AgentCapabilities, AreWrittenFlagsInTheirOrderThenPromptCapabilitiesThenTheRest) {
  // The written order does not depend on the input's. In the fourth row permissions, plan_mode,
  // status and mcp_tools come in the fixed flag order, promptCapabilities follows with its keys
  // sorted, and alpha and zeta close the object. loadSession has no field of its own and belongs
  // to that last group, hence its place after promptCapabilities in the third row.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "{}"},
      {R"({"images":null})", "{}"},
      {R"({"promptCapabilities":{"image":false},"loadSession":false})",
       R"({"promptCapabilities":{"image":false},"loadSession":false})"},
      {R"({"zeta":1,"mcp_tools":false,"status":true,"permissions":true,"plan_mode":false,"alpha":"a\"b",)"
       R"("promptCapabilities":{"z":[1],"image":false,"embeddedContext":true,"audio":true}})",
       R"({"permissions":true,"plan_mode":false,"status":true,"mcp_tools":false,)"
       R"("promptCapabilities":{"audio":true,"embeddedContext":true,"image":false,"z":[1]},"alpha":"a\"b","zeta":1})"},
      {R"({"permissions":true,"plan_mode":true,"questions":true,"tool_calls":true,"text_messages":true,"images":true,)"
       R"("file_attachments":true,"session_lifecycle":true,"error_events":true,"reasoning":true,"status":true,)"
       R"("streaming_deltas":true,"mcp_tools":true})",
       R"({"permissions":true,"plan_mode":true,"questions":true,"tool_calls":true,"text_messages":true,"images":true,)"
       R"("file_attachments":true,"session_lifecycle":true,"error_events":true,"reasoning":true,"status":true,)"
       R"("streaming_deltas":true,"mcp_tools":true})"},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_agent_capabilities(parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    const std::string written = agent_capabilities_json(*read);
    EXPECT_EQ(written, want) << text;
    // Reading the written text again has to give an equal value. This holds for a null flag as
    // well, since it is read as absent and then left out.
    EXPECT_EQ(read_agent_capabilities(parsed(written)), read) << text;
  }
}

TEST(AgentCapabilities, AreEmptyWithoutFlagsPromptCapabilitiesOrOtherEntries) {
  // What counts is presence and not truth: a flag set to false or an empty promptCapabilities
  // makes the value non-empty. A null is dropped only for keys with a field of their own;
  // loadSession has none, so its null is kept as an additional entry.
  const std::pair<std::string_view, bool> cases[] = {
      {"{}", true},
      {R"({"images":null,"promptCapabilities":null})", true},
      {R"({"images":false})", false},
      {R"({"streaming_deltas":false})", false},
      {R"({"promptCapabilities":{}})", false},
      {R"({"loadSession":null})", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_empty(*read_agent_capabilities(parsed(text))), want) << text;
}

TEST(AgentInfo, NeedsANameAndIsWrittenNameTitleVersionThenTheRest) {
  // The key aaa would sort first, but the three fields go ahead of the other entries. A null title
  // is read as absent and therefore not written.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"velkor-agent-devkit","version":"1"})", R"({"name":"velkor-agent-devkit","version":"1"})"},
      {R"({"version":"2","aaa":[true],"title":"T","name":"n"})", R"({"name":"n","title":"T","version":"2","aaa":[true]})"},
      {R"({"name":"n","title":null})", R"({"name":"n"})"},
  };
  for (const auto& [text, want] : cases) {
    auto read = read_agent_info(parsed(text));
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(agent_info_json(*read), want) << text;
  }
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"title":"T"})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"n","version":1})", "invalid type: integer `1`, expected a string"},
      {R"("n")", R"(invalid type: string "n", expected struct AgentInfo)"},
  };
  for (const auto& [text, want] : failures) EXPECT_EQ(outcome(read_agent_info, text), want) << text;
}

TEST(SessionEventForms, ExitsServersAndRepliesAsJson) {
  const AgentExitEvent crashed{"s1", "devkit", "agent-1", 7, "never", 0, 0};
  AgentExitEvent unknown_code = crashed;
  unknown_code.exit_code.reset();
  // Empty args, env and headers are left out of the object, while an absent exit code stays as
  // null, so readers can rely on the key being there.
  const std::pair<bj::value, std::string_view> cases[] = {
      {agent_exit_event_json(crashed),
       R"({"agentType":"devkit","exitCode":7,"maxRestarts":0,"processId":"agent-1","restart":"never","restartCount":0,"sessionId":"s1"})"},
      {agent_exit_event_json(unknown_code),
       R"({"agentType":"devkit","exitCode":null,"maxRestarts":0,"processId":"agent-1","restart":"never","restartCount":0,"sessionId":"s1"})"},
      {mcp_server_json({LocalMcpServer{"npx", {}, {}}}), R"({"command":"npx","type":"local"})"},
      {mcp_server_json({LocalMcpServer{"npx", {"-y", "server"}, {{"TOKEN", "t"}}}}),
       R"({"args":["-y","server"],"command":"npx","env":{"TOKEN":"t"},"type":"local"})"},
      {mcp_server_json({RemoteMcpServer{"https://mcp.test/x", {}}}), R"({"type":"remote","url":"https://mcp.test/x"})"},
      {mcp_server_json({RemoteMcpServer{"https://mcp.test/x", {{"Authorization", "Bearer t"}}}}),
       R"({"headers":{"Authorization":"Bearer t"},"type":"remote","url":"https://mcp.test/x"})"},
      {permission_reply_json(PermissionReply::Once), R"("once")"},
      {permission_reply_json(PermissionReply::Always), R"("always")"},
      {permission_reply_json(PermissionReply::Reject), R"("reject")"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(json::write(value), want);

  // Objects built here hold their keys in ascending order already.
  const bj::value server = mcp_server_json({LocalMcpServer{"npx", {"-y"}, {{"K", "V"}}}});
  // The keys are taken from the object itself, in the order it holds them; written text would not
  // show this order if writing sorts the keys.
  std::vector<std::string> keys;
  for (const auto& member : server.get_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"args", "command", "env", "type"}));
}

}  // namespace
}  // namespace velkor::client
