// Random identifiers for things that must not collide across processes and restarts.
//
// A version 4 UUID: 122 random bits from the kernel's generator, formatted as 36 lowercase
// characters, e.g. "0f8fad5b-d9cb-469f-a165-70867728950e". Thread-safe.
#pragma once

#include <string>

namespace velkor {

// Never fails: when the kernel's generator cannot be read, falls back to /dev/urandom, then to
// std::random_device, then to a clock-seeded mix (unique, but no longer unpredictable).
std::string random_uuid_v4();

}  // namespace velkor
