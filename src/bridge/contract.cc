#include "bridge/contract.h"

#include <cstdio>
#include <cstdlib>
#include <string>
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

}  // namespace

Result<BridgeContract> parse_bridge_contract(std::string_view text) { return json::read<BridgeContract>(text); }

const BridgeContract& bridge_contract() {
  static const BridgeContract contract = load_built_in();
  return contract;
}

std::uint32_t bridge_version() { return bridge_contract().version; }

}  // namespace velkor::bridge
