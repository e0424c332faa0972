// What the run loop hands the actor's worker: one job per host event that needs the VM or the
// actor's state, in the order the events arrived.
#pragma once

#include "support/bytes.h"
#include "support/shared_bytes.h"

#include <cstdint>
#include <variant>

namespace velkor::plugin {

namespace job {
struct Action {
  std::uint64_t reply_id;
  SharedBytes payload;  // in the buffer the event came in
};
struct Http {
  std::uint64_t reply_id;
  Bytes payload;
};
struct Sleep {
  std::uint64_t reply_id;
};
struct Destroy {
  std::uint64_t reply_id;
};
}  // namespace job

using ActorJob = std::variant<job::Action, job::Http, job::Sleep, job::Destroy>;

}  // namespace velkor::plugin
