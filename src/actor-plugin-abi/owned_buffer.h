// Byte buffers that cross the host boundary, each carrying the function that releases it.
//
// An `OwnedBuf` (actor_abi.h) is a title to an allocation: whoever holds it releases it once, through
// the release function that travels with it, so no allocator is shared across the boundary. In C++ the
// title is `OwnedBuffer`, a move-only owner whose destructor releases it; nothing else calls a release
// function by hand.
//
// - `from_bytes` hands one of our buffers over: it becomes {data, size, capacity, free_plugin_vec}, or
//   the empty buffer {1, 0, 0, noop_free} when it has no allocation.
// - `into_bytes` takes a buffer over: capacity 0 is empty (its release function is not called); a
//   buffer of ours comes back without copying; any other is copied and then released.
// - `take_for_reading` takes a buffer over by the same rules but leaves the bytes where they are, to be
//   read through `view` of the result, which releases them when it goes.
// - `release` gives the raw title away (to the host, in a slot call).
#pragma once

#include "actor-plugin-abi/actor_abi.h"
#include "support/bytes.h"

#include <span>
#include <utility>

namespace velkor::abi {

// The plug-in's two release functions: our allocator, and nothing at all.
void free_plugin_vec(std::uint8_t* data, std::size_t len, std::size_t cap) noexcept;
void noop_free(std::uint8_t* data, std::size_t len, std::size_t cap) noexcept;

// The empty buffer the plug-in hands out.
inline OwnedBuf empty_buf() noexcept {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a non-null pointer to nothing, never dereferenced
  return OwnedBuf{reinterpret_cast<std::uint8_t*>(std::uintptr_t{1}), 0, 0, &noop_free};
}

class OwnedBuffer {
 public:
  OwnedBuffer() noexcept : raw_(empty_buf()) {}
  // Takes the title to a buffer received from the host (or from anywhere).
  explicit OwnedBuffer(OwnedBuf raw) noexcept : raw_(raw) {}
  OwnedBuffer(OwnedBuffer&& o) noexcept : raw_(std::exchange(o.raw_, empty_buf())) {}
  OwnedBuffer& operator=(OwnedBuffer&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = std::exchange(o.raw_, empty_buf());
    }
    return *this;
  }
  OwnedBuffer(const OwnedBuffer&) = delete;
  OwnedBuffer& operator=(const OwnedBuffer&) = delete;
  ~OwnedBuffer() { reset(); }

  static OwnedBuffer from_bytes(Bytes bytes) noexcept;
  // Takes the bytes over by the rules above; this buffer is empty afterwards.
  // Throws std::bad_alloc when a copy cannot be made (the host's buffer is released all the same).
  Bytes into_bytes() &&;
  // Takes the bytes over to be read in place; a buffer of capacity 0 gives the empty buffer (and is
  // not released). This buffer is empty afterwards.
  OwnedBuffer take_for_reading() && noexcept;
  // The bytes where they lie, as long as this buffer holds them; none when the capacity is 0.
  std::span<const std::uint8_t> view() const noexcept {
    if (raw_.cap == 0) return {};
    return {raw_.data, raw_.len};
  }
  // Gives the title away; this buffer is empty afterwards.
  OwnedBuf release() && noexcept { return std::exchange(raw_, empty_buf()); }

  const OwnedBuf& raw() const noexcept { return raw_; }

 private:
  // Releases whatever the fields say (a buffer dropped unread is released even with capacity 0).
  void reset() noexcept {
    OwnedBuf r = std::exchange(raw_, empty_buf());
    if (r.free != nullptr) r.free(r.data, r.len, r.cap);
  }
  OwnedBuf raw_;
};

}  // namespace velkor::abi
