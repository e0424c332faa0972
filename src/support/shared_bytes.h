// `SharedBytes`: a read-only slice of a buffer whose owners share it.
//
// An action's argument bytes can hold a megabyte of file content. The decoded arguments point into
// those bytes instead of copying them out: every slice keeps the whole buffer alive, so a slice may
// outlive the call, travel to another task or thread, and be read there. The buffer is never written
// once it is shared.
//
// Decoders produce slices without being handed the owner: the code that owns the input opens a
// `SharedBytes::Lending` scope over it for the length of a synchronous decoding, and `share_or_copy`
// shares a span that lies inside the lent buffer, on the same thread; any other span (a gathered
// chunked string, a revived copy of the input, no scope at all) is copied. Either way the slice is
// safe; the scope decides only whether it costs a copy.
//
// Copies of a slice share the buffer; the slice itself is a plain value for one thread at a time,
// the buffer behind it may be read from any number of threads.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velkor {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes the buffer over, as one slice of all of it.
  explicit SharedBytes(Bytes bytes);
  // All of a buffer that others own too (it may live inside a larger shared object).
  static SharedBytes shared(std::shared_ptr<const Bytes> owner) {
    const auto span = owner->span();
    return SharedBytes(std::move(owner), span);
  }
  // A copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) { return SharedBytes(Bytes(bytes)); }
  // Bytes that `owner` keeps where they lie and never changes (a buffer the host handed over, say),
  // shared with whatever else holds `owner`; the owner goes with the last slice.
  static SharedBytes viewing(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::move(owner), bytes);
  }

  std::span<const std::uint8_t> span() const noexcept { return span_; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(span_.data()), span_.size()}; }
  std::size_t size() const noexcept { return span_.size(); }
  bool empty() const noexcept { return span_.empty(); }

  // The bytes from `offset` on (none when it lies past the end), sharing this buffer.
  SharedBytes from(std::size_t offset) const;

  // A slice of the buffer lent on this thread when `bytes` lies inside it; otherwise a copy.
  static SharedBytes share_or_copy(std::span<const std::uint8_t> bytes);

  // Lends `buffer` to `share_or_copy` on this thread until the scope ends. Scopes nest; the
  // innermost one lends.
  class Lending {
   public:
    explicit Lending(const SharedBytes& buffer) noexcept;
    ~Lending();
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;

   private:
    const SharedBytes* previous_;
  };

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> span)
      : owner_(std::move(owner)), span_(span) {}

  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> span_;
};

}  // namespace velkor
