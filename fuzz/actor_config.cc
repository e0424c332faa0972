// Any text either fails to read as an actor configuration document or reads as one that writes
// back to the same document, converts into a client configuration, and yields a VM configuration
// document (or a client error) whose text is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/vm_document.h"
#include "codec/json.h"
#include "velkor-actor-plugin/config_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = velkor::json;
  namespace plugin = velkor::plugin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = plugin::parse_config(text);
  if (!document) {
    if (document.error().chain().front() != "velkor config JSON parse error") std::abort();
    return 0;
  }
  auto again = json::read<plugin::VelkorConfigJson>(json::to_string(**document));
  if (!again || !(*again == **document)) std::abort();

  const auto config = plugin::actor_client_config(**document, "fuzz-plugin", "");
  if (auto made = velkor::client::serialize_create_vm_config_for_sidecar(config)) {
    if (!json::parse(velkor::vm_config::write(*made))) std::abort();
  } else if (made.error().text().rfind("sidecar error: ", 0) != 0) {
    std::abort();
  }
  if (auto mounts = velkor::client::serialize_mounts(config); !mounts) std::abort();  // documents hold native mounts only
  return 0;
}
