// The container shapes every format visitor tells apart.
#pragma once

#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace velkor::codec {

// Matches the exact type only: a const std::optional<int> or a reference to one yields false, so
// strip qualifiers first, as Field::type does.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_map : std::false_type {};
// Any comparator or allocator matches; std::unordered_map does not.
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

}  // namespace velkor::codec
