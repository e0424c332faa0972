// Random identifiers for things that must not collide across processes and restarts.
//
// A version 4 UUID: 122 random bits from the kernel's generator, formatted as 36 lowercase
// characters, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e". Thread-safe.
#pragma once

#include <string>

namespace velkor {

// Reads getrandom(2), or /dev/urandom where that is refused. Since these identifiers serve as
// unguessable tokens there is no weaker fallback: if neither source can be read (which no supported
// kernel does), it throws std::system_error, which the task or export around it turns into a failure.
std::string random_uuid_v4();

}  // namespace velkor
