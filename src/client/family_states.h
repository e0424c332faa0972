// `FamilyStates`: what a family of VM operations keeps per VM beyond the VM's core state.
//
// A family that needs state of its own per VM (its sessions, its terminals, its jobs) declares a type
// for it in its own header; the bring-up (client/lifecycle.cc), the one place that knows every
// family, makes it before the VM's handle is handed out, and the family finds it again by its type.
// So the VM's state needs to know no family, and adding one changes no class that every family
// sees. Nothing is added after the bring-up: readers on any thread need no lock, and each state
// guards its own members.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace velkor::client {

class FamilyStates {
 public:
  // Makes the state of type S; at most one of each type.
  template <class S, class... A>
  S& emplace(A&&... args) {
    auto state = std::make_shared<S>(std::forward<A>(args)...);
    S& out = *state;
    states_.emplace_back(key<S>(), std::move(state));
    return out;
  }

  // The state of type S, or null when the bring-up made none (a VM state made by hand, in a test).
  template <class S>
  S* find() const {
    for (const auto& [k, state] : states_)
      if (k == key<S>()) return static_cast<S*>(state.get());
    return nullptr;
  }

 private:
  template <class S>
  static const void* key() {
    static_assert(std::is_same_v<S, std::remove_cvref_t<S>>);
    static constexpr char tag = 0;
    return &tag;
  }
  std::vector<std::pair<const void*, std::shared_ptr<void>>> states_;
};

}  // namespace velkor::client
