/*
 * Hands the document to the JSON codec, which follows the record descriptions.
 */
#include "vm-config/vm_config.h"

#include "codec/json.h"

namespace velkor::vm_config {

std::string write(const CreateVmConfig& config) { return json::to_string(config); }

}  // namespace velkor::vm_config
