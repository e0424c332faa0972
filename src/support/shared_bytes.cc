#include "support/shared_bytes.h"

#include <algorithm>
#include <functional>

namespace velkor {
namespace {

thread_local const SharedBytes* t_lent = nullptr;

}  // namespace

SharedBytes::SharedBytes(Bytes bytes) {
  if (bytes.empty()) return;
  auto held = std::make_shared<const Bytes>(std::move(bytes));
  span_ = held->span();
  owner_ = std::move(held);
}

SharedBytes SharedBytes::from(std::size_t offset) const {
  if (offset >= span_.size()) return {};
  return SharedBytes(owner_, span_.subspan(offset));
}

SharedBytes SharedBytes::share_or_copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (const SharedBytes* lent = t_lent; lent != nullptr && !lent->span_.empty()) {
    // Compared as addresses of one object only when they are; std::less gives a total order.
    const std::uint8_t* begin = lent->span_.data();
    const std::uint8_t* end = begin + lent->span_.size();
    const std::less_equal<const std::uint8_t*> le;
    if (le(begin, bytes.data()) && le(bytes.data() + bytes.size(), end)) return SharedBytes(lent->owner_, bytes);
  }
  return copy_of(bytes);
}

SharedBytes::Lending::Lending(const SharedBytes& buffer) noexcept : previous_(t_lent) { t_lent = &buffer; }
SharedBytes::Lending::~Lending() { t_lent = previous_; }

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return std::ranges::equal(a.span_, b.span_); }

}  // namespace velkor
