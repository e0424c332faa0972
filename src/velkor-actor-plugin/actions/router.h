// The router: every action call of a client enters here, one at a time per actor.
//
// `dispatch` matches the name byte for byte against a table of actions (table.h), decodes the
// arguments of the matched row and runs its handler (action.h), which ends the call with exactly one
// reply. A name that matches no built row is answered "velkor action not implemented yet: <name>"
// straight through the reply-error slot: nothing is logged and the arguments are not read.
//
// Matching looks only at the rows whose names have the name's length (a table built at compile time),
// comparing bytes; it allocates nothing and hashes nothing.
#pragma once

#include "velkor-actor-plugin/actions/action.h"
#include "velkor-actor-plugin/actions/table.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace velkor::actions {

template <const auto& Table>
class Router {
 public:
  static constexpr std::size_t size = std::tuple_size_v<std::remove_cvref_t<decltype(Table)>>;

  static constexpr std::array<std::string_view, size> names = [] {
    std::array<std::string_view, size> out{};
    [&]<std::size_t... I>(std::index_sequence<I...>) { ((out[I] = std::get<I>(Table).name), ...); }(
        std::make_index_sequence<size>{});
    return out;
  }();

  // The row whose name is `name`, if any.
  static std::optional<std::size_t> find(std::string_view name) {
    if (name.size() >= by_length.size()) return std::nullopt;
    const Bucket& bucket = by_length[name.size()];
    for (std::size_t i = 0; i < bucket.count; ++i)
      if (names[bucket.rows[i]] == name) return bucket.rows[i];
    return std::nullopt;
  }

  static bool built(std::size_t row) { return runners[row] != nullptr; }
  // Whether the row's reply waits for something outside the plug-in (the sidecar, the storage, an
  // agent).
  static bool awaited(std::size_t row) { return timings[row] == ReplyTiming::Awaited; }

  // Decodes the arguments of `row` as dispatch would, without running anything.
  static Result<void> decode(std::size_t row, std::span<const std::uint8_t> bytes) { return decoders[row](bytes); }

  static runtime::Task<void> dispatch(std::string name, SharedBytes args, ActionContext cx) {
    const auto row = find(name);
    if (!row || !built(*row)) {
      cx.host.reply_err(cx.reply_id, fmt::format("velkor action not implemented yet: {}", name));
      co_return;
    }
    co_await runners[*row](std::move(args), cx);
  }

 private:
  static constexpr std::size_t longest = std::ranges::max(names, {}, &std::string_view::size).size();

  struct Bucket {
    std::size_t count = 0;
    std::array<std::size_t, 8> rows{};
  };
  static constexpr std::array<Bucket, longest + 1> by_length = [] {
    std::array<Bucket, longest + 1> out{};
    for (std::size_t i = 0; i < size; ++i) {
      Bucket& b = out[names[i].size()];
      if (b.count == b.rows.size()) throw "too many actions share one name length";
      b.rows[b.count++] = i;
    }
    return out;
  }();

  using Runner = runtime::Task<void> (*)(SharedBytes, ActionContext);
  using Decoder = Result<void> (*)(std::span<const std::uint8_t>);

  template <std::size_t I>
  static runtime::Task<void> run_row(SharedBytes args, ActionContext cx) {
    return run_action(std::get<I>(Table), std::move(args), cx);
  }
  template <std::size_t I>
  static Result<void> decode_row(std::span<const std::uint8_t> bytes) {
    auto r = std::get<I>(Table).decode(bytes);
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  template <std::size_t I>
  static constexpr Runner runner_of() {
    if constexpr (std::tuple_element_t<I, std::remove_cvref_t<decltype(Table)>>::built) return &run_row<I>;
    else return nullptr;
  }
  static constexpr std::array<Runner, size> runners = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Runner, size>{runner_of<I>()...};
  }(std::make_index_sequence<size>{});
  static constexpr std::array<ReplyTiming, size> timings = [] {
    std::array<ReplyTiming, size> out{};
    std::size_t i = 0;
    std::apply([&](const auto&... row) { ((out[i++] = row.timing), ...); }, Table);
    return out;
  }();
  static constexpr std::array<Decoder, size> decoders = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Decoder, size>{&decode_row<I>...};
  }(std::make_index_sequence<size>{});
};

using ActionRouter = Router<kActions>;

// The router over every action of the actor. The arguments are shared with what they decode to.
runtime::Task<void> dispatch(std::string name, SharedBytes args, ActionContext cx);
// Whether `name` is a built action whose reply is awaited (its call may last).
bool is_awaited_action(std::string_view name);

}  // namespace velkor::actions
