// Failures as values.
//
// Every fallible operation returns `Result<T>`: the value or an `Error`. An error is a chain of
// messages, outermost context first; its text is those messages joined by ": ". Contexts are added on
// the way out (`with_context`), so the innermost cause stays at the end of the text.
//
// `TRY(expr)` / `CO_TRY(expr)` evaluate a `Result` and return (or co_return) its error, otherwise they
// yield the value, so the good path reads straight down. Both are GNU statement expressions, which
// clang supports in coroutines as well.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error whose one message is `message` and which carries `value` (a typed error of its own, such
  // as the VM client's), found again by `find<T>()` whatever contexts are put in front of it.
  template <class T>
  static Error carrying(T value, std::string message) {
    Error e(std::move(message));
    e.value_ = std::make_shared<const T>(std::move(value));
    e.type_ = &typeid(T);
    return e;
  }
  // The carried value, when it is a T.
  template <class T>
  const T* find() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }

  // The messages, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The messages joined by ": ".
  std::string text() const;
  // The outermost message, then each cause on a numbered line of its own under "Caused by:", for
  // log fields that want the whole story.
  std::string debug() const;
  // The innermost message (the cause), or "" for an empty error.
  std::string_view root_cause() const { return chain_.empty() ? std::string_view{} : chain_.back(); }

  // Puts `outer` in front of the chain.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && { return std::move(context(std::move(outer))); }

  // Errors compare by their messages.
  friend bool operator==(const Error& a, const Error& b) { return a.chain_ == b.chain_; }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<const void> value_;  // immutable once made: copies share it
  const std::type_info* type_ = nullptr;
};

template <class T = void>
using Result = std::expected<T, Error>;

// `return fail("message")` from a function returning any Result.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds an outer context to a failed result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) result.error().context(std::move(outer));
  return result;
}

}  // namespace velkor

#define VELKOR_TRY_IMPL(keyword, expr)                                         \
  ({                                                                           \
    auto&& velkor_try_result_ = (expr);                                        \
    if (!velkor_try_result_.has_value())                                       \
      keyword ::std::unexpected(::std::move(velkor_try_result_).error());      \
    ::velkor::detail::take_value(::std::move(velkor_try_result_));             \
  })

#define TRY(expr) VELKOR_TRY_IMPL(return, expr)
#define CO_TRY(expr) VELKOR_TRY_IMPL(co_return, expr)

namespace velkor::detail {
template <class T, class E>
T take_value(std::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(std::expected<void, E>&&) {}
}  // namespace velkor::detail
