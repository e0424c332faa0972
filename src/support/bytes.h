// An owning, growable byte buffer whose allocation can cross the host boundary.
//
// The host frees what we hand it through the release function that travels with the buffer, and
// sometimes hands our own buffers back. `Bytes` therefore allocates with malloc/realloc, so that
// `release()` can give the allocation away as (data, size, capacity) and `adopt()` can take one back
// without copying. Everything that produces bytes for the host (the codecs above all) writes into it.
//
// A `Bytes` is a plain value: owned by whoever holds it, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velkor {

class Bytes {
 public:
  // The allocation, as handed over by `release()` and taken back by `adopt()`.
  struct Raw {
    std::uint8_t* data;
    std::size_t size;
    std::size_t capacity;
  };

  Bytes() noexcept = default;
  explicit Bytes(std::span<const std::uint8_t> bytes) { append(bytes); }
  explicit Bytes(std::string_view text) { append(text); }
  Bytes(const Bytes& other) : Bytes(other.span()) {}
  Bytes(Bytes&& other) noexcept : raw_(other.raw_) { other.raw_ = {}; }
  Bytes& operator=(const Bytes& other);
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();

  static Bytes with_capacity(std::size_t capacity);
  // Takes ownership of a malloc allocation of `capacity` bytes whose first `size` are valid.
  // A null `data` or a zero `capacity` gives an empty buffer (and nothing is freed).
  static Bytes adopt(std::uint8_t* data, std::size_t size, std::size_t capacity) noexcept;
  // Gives the allocation away; the caller must free(data) it. Leaves this buffer empty. An empty
  // buffer without allocation releases {nullptr, 0, 0}.
  Raw release() noexcept;

  const std::uint8_t* data() const noexcept { return raw_.data; }
  std::uint8_t* data() noexcept { return raw_.data; }
  std::size_t size() const noexcept { return raw_.size; }
  std::size_t capacity() const noexcept { return raw_.capacity; }
  bool empty() const noexcept { return raw_.size == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {raw_.data, raw_.size}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(raw_.data), raw_.size}; }
  std::uint8_t operator[](std::size_t i) const noexcept { return raw_.data[i]; }

  void reserve(std::size_t capacity);
  // Makes the size `size`; new bytes are zero.
  void resize(std::size_t size);
  void clear() noexcept { raw_.size = 0; }
  void push_back(std::uint8_t byte) { *extend(1) = byte; }
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text) {
    append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Grows the size by `n` and returns where the new, uninitialised bytes start.
  std::uint8_t* extend(std::size_t n);

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept;

 private:
  void grow_to(std::size_t needed);
  Raw raw_{};
};

}  // namespace velkor
