/*
 * Manages one malloc block through a data, size and capacity triple. Added bytes go through
 * extend, where grow_to picks a capacity and reserve reallocates, so growth may move the block and
 * invalidate earlier pointers. Release and move assignment leave the source with an empty triple,
 * so the block keeps one owner.
 */
#include "support/bytes.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace velkor {

Bytes& Bytes::operator=(const Bytes& other) {
  if (this != &other) {
    // Clearing keeps the allocation, so the copy reuses it when it is large enough.
    clear();
    append(other.span());
  }
  return *this;
}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  if (this != &other) {
    std::free(raw_.data);
    raw_ = std::exchange(other.raw_, Raw{});
  }
  return *this;
}

Bytes::~Bytes() { std::free(raw_.data); }

Bytes Bytes::with_capacity(std::size_t capacity) {
  Bytes b;
  b.reserve(capacity);
  return b;
}

Bytes Bytes::adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept {
  Bytes b;
  if (data == nullptr || capacity == 0) return b;
  b.raw_ = {data, std::min(size, capacity), capacity};
  return b;
}

Bytes::Raw Bytes::release() noexcept { return std::exchange(raw_, Raw{}); }

void Bytes::reserve(std::size_t capacity) {
  if (capacity <= raw_.capacity) return;
  // On failure realloc leaves the old block valid, so the buffer is unchanged when this throws.
  void* p = std::realloc(raw_.data, capacity);
  if (p == nullptr) throw std::bad_alloc();
  raw_.data = static_cast<std::uint8_t*>(p);
  raw_.capacity = capacity;
}

void Bytes::grow_to(std::size_t needed) {
  if (needed <= raw_.capacity) return;
  if (needed < raw_.size) throw std::bad_alloc();  // overflow
  // Doubling keeps repeated appends cheap: at capacity 64, needing 65 gives 128, while needing 200
  // gives 200.
  reserve(std::max({needed, raw_.capacity * 2, std::size_t{64}}));
}

void Bytes::resize(std::size_t size) {
  if (size > raw_.size) {
    std::size_t old = raw_.size;
    std::memset(extend(size - old), 0, size - old);
  } else {
    raw_.size = size;
  }
}

void Bytes::append(std::span<const std::uint8_t> bytes) {
  // An empty span may hold a null pointer, which memcpy must not get.
  if (bytes.empty()) return;
  std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
}

std::uint8_t* Bytes::extend(std::size_t n) {
  grow_to(raw_.size + n);
  std::uint8_t* at = raw_.data + raw_.size;
  raw_.size += n;
  return at;
}

bool operator==(const Bytes& a, const Bytes& b) noexcept {
  return a.size() == b.size() && (a.size() == 0 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace velkor
