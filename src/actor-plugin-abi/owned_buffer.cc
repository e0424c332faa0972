#include "actor-plugin-abi/owned_buffer.h"

#include <cstdlib>
#include <cstring>

namespace velkor::abi {

void free_plugin_vec(std::uint8_t* data, std::size_t, std::size_t cap) noexcept {
  if (data == nullptr || cap == 0) return;
  std::free(data);
}

void noop_free(std::uint8_t*, std::size_t, std::size_t) noexcept {}

OwnedBuffer OwnedBuffer::from_bytes(Bytes bytes) noexcept {
  if (bytes.capacity() == 0) return OwnedBuffer();
  Bytes::Raw raw = bytes.release();
  return OwnedBuffer(OwnedBuf{raw.data, raw.size, raw.capacity, &free_plugin_vec});
}

Bytes OwnedBuffer::into_bytes() && {
  // `held` releases the host's buffer on every way out, a failed copy included.
  OwnedBuffer held(std::exchange(raw_, empty_buf()));
  const OwnedBuf r = held.raw_;
  if (r.cap == 0 || r.free == &free_plugin_vec) {
    held.raw_ = empty_buf();  // nothing to release: empty, or ours and adopted as it is
    return r.cap == 0 ? Bytes() : Bytes::adopt(r.data, r.len, r.cap);
  }
  return r.len == 0 ? Bytes() : Bytes(std::span<const std::uint8_t>(r.data, r.len));
}

OwnedBuffer OwnedBuffer::take_for_reading() && noexcept {
  const OwnedBuf r = std::exchange(raw_, empty_buf());
  if (r.cap == 0) return OwnedBuffer();  // nothing to read, nothing to release
  return OwnedBuffer(r);
}

}  // namespace velkor::abi
