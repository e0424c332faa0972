/*
 * Derives from a VM's shared state the ids its requests carry and the loop its tasks run on.
 */
#include "client/vm_state.h"

#include "client/registry.h"

namespace velkor::client {

sidecar::OwnershipScope vm_scope(const VelkorInner& vm) {
  return wire_vm_ownership(vm.connection_id, vm.session_id, vm.vm_id);
}

runtime::LoopRef task_loop(const VelkorInner& vm) {
  if (runtime::Loop* here = runtime::Loop::current()) return here->shared_from_this();
  return vm.transport->loop();
}

}  // namespace velkor::client
