// The payload of an action event as a host hands it over: a 4-byte little-endian name length, the
// name, the CBOR arguments. It is split as the worker splits it, and the arguments are decoded as the
// router decodes those of the named action, shorter forms included; handlers are not called. A name
// that matches no action still picks a row (by its length and first byte), so that every input reaches
// some argument list. Nothing may crash, leak or run away, and every decoding failure carries the
// outer context of the argument bytes. The screens of the "$Undefined" search all agree with a plain
// search of the same bytes.
#include <cstdlib>
#include <string_view>

#include "actor-plugin-abi/host_event.h"
#include "velkor-actor-plugin/actions/router.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkor::actions::ActionRouter;
  const auto payload = velkor::abi::decode_action_payload({data, size});
  if (!payload) return 0;
  const std::string_view name = payload->name;
  const std::size_t row =
      ActionRouter::find(name).value_or((name.size() + (name.empty() ? 0 : static_cast<unsigned char>(name[0]))) %
                                        ActionRouter::size);
  using velkor::actions::detail::MarkerScreen;
  const auto args = payload->args;
  const bool marked = std::string_view(reinterpret_cast<const char*>(args.data()), args.size()).find("$Undefined") !=
                      std::string_view::npos;
  for (auto screen : {MarkerScreen::Best, MarkerScreen::Sse2, MarkerScreen::Scalar})
    if (velkor::actions::detail::has_undefined_marker(args, screen) != marked) std::abort();
  const auto r = ActionRouter::decode(row, payload->args);
  if (!r && r.error().chain().front().rfind("action args cbor (", 0) != 0) std::abort();
  return 0;
}
