#include "bridge/contract.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::bridge {
namespace {

[[noreturn]] void die_invalid(const Error& error) {
  const std::string message = "bridge-contract.json must be valid: " + error.text() + "\n";
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::abort();
}

BridgeContract load_built_in() {
  Result<BridgeContract> contract = parse_bridge_contract(detail::contract_text());
  if (!contract) die_invalid(contract.error());
  return std::move(*contract);
}

// The dispatch table is read as a map, which keeps the last of a name given twice; the contract
// refuses a repeated key there as everywhere else. `root` has been read as a contract already: an
// object with one "dispatch", or the array of the contract's fields, the table third.
Result<void> refuse_repeated_dispatch_names(const json::Node& root) {
  std::optional<json::Node> dispatch;
  if (root.kind() == json::Kind::object) {
    for (const json::Member& field : root.members())
      if (field.key == "dispatch") dispatch = field.value;
  } else if (root.kind() == json::Kind::array && root.size() >= 3) {
    std::size_t index = 0;
    for (const json::Node element : root.elements())
      if (index++ == 2) dispatch = element;
  }
  if (!dispatch || dispatch->kind() != json::Kind::object) return {};
  std::set<std::string_view> names;
  for (const json::Member& entry : dispatch->members())
    if (!names.insert(entry.key).second) return fail(json::detail::duplicate_field(entry.key));
  return {};
}

}  // namespace

Result<BridgeContract> parse_bridge_contract(std::string_view text) {
  Result<json::Document> doc = json::Document::read(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  Result<BridgeContract> contract = json::from_json<BridgeContract>(doc->root());
  if (!contract) return contract;
  TRY(refuse_repeated_dispatch_names(doc->root()));
  return contract;
}

const BridgeContract& bridge_contract() {
  static const BridgeContract contract = load_built_in();
  return contract;
}

std::uint32_t bridge_version() { return bridge_contract().version; }

}  // namespace velkor::bridge
