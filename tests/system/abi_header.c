/* The host's header is plain C: it compiles as C, and its layout checks hold there too. */
#include "actor-plugin-abi/actor_abi.h"

uint64_t velkor_abi_header_compiles_as_c(const ActorHostApi* api) {
  return (uint64_t)(sizeof(OwnedBuf) + sizeof(SendResult)) + (api != NULL);
}
