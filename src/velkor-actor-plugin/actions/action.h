// One row of the action table: an action's name, its argument list (and shorter form), when its
// reply comes, and its handler. The table itself is table.h; the router, router.h.
//
// A handler is `Task<R> handler(ActionContext cx, Args... args)` for the argument list of its row:
// - R = Result<T>: the router replies with `reply_ok(T)` (`Null` for Result<void>) or `reply_err`;
// - R = void: the handler sends the reply itself (a deferred reply, or bytes encoded beforehand).
// A row without a handler is not built yet: the router answers it as it answers an unknown name.
//
// Decoding a row's arguments: `Args<...>` is read with `decode_as` (args.h). A row with a shorter form
// tries the full form first and, when that fails, the shorter one, whose missing trailing arguments
// are then absent; when both fail the shorter form's error is the answer. `Unread` rows never look at
// their argument bytes.
#pragma once

#include "client/velkor.h"
#include "runtime/spawn.h"
#include "runtime/task.h"
#include "support/bytes.h"
#include "support/shared_bytes.h"
#include "support/result.h"
#include "velkor-actor-plugin/actions/args.h"
#include "velkor-actor-plugin/actions/reply.h"
#include "velkor-actor-plugin/actions/vars.h"
#include "velkor-actor-plugin/config_document.h"
#include "velkor-actor-plugin/host_ctx.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velkor::actions {

// What a handler gets besides its arguments, for the length of one call. The referenced objects
// belong to the worker and outlive the call; a task that outlives it copies the host context and
// clones the VM handle.
struct ActionContext {
  std::uint64_t reply_id = 0;
  const plugin::HostCtx& host;
  client::Velkor& vm;
  const plugin::VelkorConfigJson& config;
  Vars& vars;
};

enum class ReplyTiming {
  AtOnce,    // sent within the first step of the call, waiting for nothing
  Awaited,   // sent after the call waited for the sidecar, the host's storage or a session
  Deferred,  // sent later by a task of its own; the call returns at once
};

template <class... A>
struct Args {
  using Tuple = std::tuple<A...>;
};
struct Unread {
  using Tuple = std::tuple<>;
};
struct NoShorterForm {};

namespace detail {

template <class... A>
Result<std::tuple<A...>> decode_list(Args<A...>, std::span<const std::uint8_t> bytes) {
  return decode_as<A...>(bytes);
}

template <class T>
inline constexpr bool is_optional_arg = false;
template <class T>
inline constexpr bool is_optional_arg<std::optional<T>> = true;

// The full tuple from a shorter one: its leading elements, the rest absent.
template <class Full, class... S>
Full widen(std::tuple<S...> shorter) {
  Full out{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::get<I>(out) = std::move(std::get<I>(shorter))), ...);
  }(std::index_sequence_for<S...>{});
  return out;
}

template <class Full>
constexpr bool shorter_fits(NoShorterForm) {
  return true;
}
template <class Full, class... S>
constexpr bool shorter_fits(Args<S...>) {
  constexpr std::size_t n = sizeof...(S), m = std::tuple_size_v<Full>;
  if constexpr (n >= m) {
    return false;
  } else {
    return ([]<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<std::tuple_element_t<I, Full>, S> && ...);
    }(std::index_sequence_for<S...>{})) &&
           ([]<std::size_t... J>(std::index_sequence<J...>) {
             return (is_optional_arg<std::tuple_element_t<n + J, Full>> && ...);
           }(std::make_index_sequence<m - n>{}));
  }
}

template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

}  // namespace detail

template <class Full, class Shorter = NoShorterForm, class Handler = std::nullptr_t>
struct Action {
  using Tuple = typename Full::Tuple;
  static constexpr bool built = !std::is_same_v<Handler, std::nullptr_t>;
  static_assert(detail::shorter_fits<Tuple>(Shorter{}),
                "a shorter form is a prefix of the full form; what it leaves out is optional");

  std::string_view name;
  ReplyTiming timing;
  Handler handler = nullptr;

  template <class H>
  constexpr Action<Full, Shorter, H> handled_by(H h) const {
    return {name, timing, h};
  }

  static Result<Tuple> decode(std::span<const std::uint8_t> bytes) {
    if constexpr (std::is_same_v<Full, Unread>) {
      return Tuple{};
    } else {
      auto full = detail::decode_list(Full{}, bytes);
      if constexpr (std::is_same_v<Shorter, NoShorterForm>) {
        return full;
      } else {
        if (full) return full;
        auto shorter = detail::decode_list(Shorter{}, bytes);
        if (!shorter) return fail(std::move(shorter.error()));
        return detail::widen<Tuple>(std::move(*shorter));
      }
    }
  }
};

template <class Full, class Shorter = NoShorterForm>
constexpr Action<Full, Shorter> action(std::string_view name, ReplyTiming timing) {
  return {name, timing};
}

// Decodes the arguments of `row` and runs its handler; exactly one reply leaves, unless the handler
// hands it to a task of its own.
template <class Full, class Shorter, class Handler>
runtime::Task<void> run_action(const Action<Full, Shorter, Handler>& row, SharedBytes args, ActionContext cx) {
  auto decoded = [&] {
    const SharedBytes::Lending lent(args);  // decoded content shares the argument bytes
    return row.decode(args.span());
  }();
  if (!decoded) {
    reply_err(cx.host, cx.reply_id, decoded.error());
    co_return;
  }
  auto call = std::apply([&](auto&&... a) { return row.handler(cx, std::move(a)...); }, std::move(*decoded));
  using Outcome = runtime::await_result_t<decltype(std::move(call))>;
  if constexpr (std::is_void_v<Outcome>) {
    co_await std::move(call);
  } else {
    static_assert(detail::is_result<Outcome>::value, "a handler yields a Result, or nothing when it replies itself");
    auto outcome = co_await std::move(call);
    if (!outcome) reply_err(cx.host, cx.reply_id, outcome.error());
    else if constexpr (std::is_void_v<typename Outcome::value_type>) reply_ok(cx.host, cx.reply_id, Null{});
    else reply_ok(cx.host, cx.reply_id, *outcome);
  }
}

// Hands the reply of a waiting action (waitShell, waitProcess) to a task of its own, owned by
// `tasks` of the action state, and returns at once. The task holds its own copy of the host context;
// aborted by `Vars::clear`, it sends no reply.
void reply_when_done(ActionContext cx, runtime::Task<Result<ExitCode>> wait);

}  // namespace velkor::actions
